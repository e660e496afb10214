# The libraries the layers stand on, one target each (dep_NAME). A program
# whose PT_STATIC_LINK property is on links Debian's static archives of them
# instead of the shared libraries (pt_static_program, below, also links its
# C++ runtime in): it then starts without the dynamic loader mapping some
# twenty libraries and binding their symbols. Anything else, the tests among
# them, links the shared ones.
set(pt_static_link "$<BOOL:$<TARGET_PROPERTY:PT_STATIC_LINK>>")

# static_NAME for each NAME: Debian's archive libNAME.a as an imported
# library that stands on the archives named after it, so that the linker
# meets them in that order.
function(pt_archives)
  set(previous "")
  foreach(name IN LISTS ARGN)
    if(NOT TARGET static_${name})
      find_library(PT_ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
      add_library(static_${name} STATIC IMPORTED)
      set_target_properties(static_${name} PROPERTIES IMPORTED_LOCATION ${PT_ARCHIVE_${name}})
    endif()
    if(previous)
      target_link_libraries(static_${previous} INTERFACE static_${name})
    endif()
    set(previous ${name})
  endforeach()
endfunction()

# dep_NAME: the targets SHARED normally, the archive target STATIC in a
# program linked statically.
function(pt_dependency name)
  cmake_parse_arguments(D "" "STATIC" "SHARED" ${ARGN})
  add_library(dep_${name} INTERFACE)
  foreach(item IN LISTS D_SHARED)
    target_link_libraries(dep_${name} INTERFACE "$<$<NOT:${pt_static_link}>:${item}>")
    # The headers, whichever way the program links.
    target_include_directories(dep_${name} SYSTEM INTERFACE
                               $<TARGET_PROPERTY:${item},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(dep_${name} INTERFACE "$<${pt_static_link}:${D_STATIC}>")
endfunction()

pt_archives(ssl crypto)
pt_archives(sodium)
pt_archives(nghttp2)
pt_archives(ngtcp2_crypto_gnutls ngtcp2 gnutls hogweed nettle gmp tasn1 idn2 unistring)
# Debian ships no archive of p11-kit: GnuTLS's static form still loads it.
target_link_libraries(static_gnutls INTERFACE PkgConfig::P11KIT)
pt_archives(icuuc icudata)

pt_dependency(crypto SHARED OpenSSL::Crypto STATIC static_crypto)
pt_dependency(ssl SHARED OpenSSL::SSL STATIC static_ssl)
pt_dependency(sodium SHARED PkgConfig::SODIUM STATIC static_sodium)
pt_dependency(http2 SHARED PkgConfig::NGHTTP2 STATIC static_nghttp2)
pt_dependency(quic SHARED PkgConfig::NGTCP2 PkgConfig::GNUTLS STATIC static_ngtcp2_crypto_gnutls)
pt_dependency(icu SHARED PkgConfig::ICU STATIC static_icuuc)

include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" PT_LINKER_RELR)

# Makes `target` a program linked as described above, in the normal build
# only (the sanitizer build, whose start-up nobody times, keeps the shared
# libraries its runtimes are used to). The program stays position-
# independent; the loader's relocation of its pointer tables (most of them
# OpenSSL's) is then the largest part of its start, so the relocations are
# packed and the sections nothing refers to are dropped.
function(pt_static_program target)
  if(PT_SANITIZE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES PT_STATIC_LINK ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc "LINKER:--gc-sections")
  if(PT_LINKER_RELR)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()
