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

# The global names that the archive `archive` defines and `other` defines
# too, in `out_var`.
function(pt_archive_clashes archive other out_var)
  set(defined "")
  foreach(file IN ITEMS ${archive} ${other})
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${file}
                    OUTPUT_VARIABLE listing ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    # Strong definitions only: weak ones give way to any other by design.
    string(REGEX MATCHALL "[0-9a-f]+ [BDRT] [A-Za-z_][A-Za-z0-9_.]*" lines "${listing}")
    set(names "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[0-9a-f]+ [BDRT] " "" name "${line}")
      list(APPEND names ${name})
    endforeach()
    list(REMOVE_DUPLICATES names)
    list(APPEND defined "${names}")
    list(LENGTH names count)
    list(APPEND counts ${count})
  endforeach()
  list(GET counts 0 first)
  list(SUBLIST defined 0 ${first} mine)
  list(SUBLIST defined ${first} -1 theirs)
  set(both "")
  foreach(name IN LISTS mine)
    if(name IN_LIST theirs)
      list(APPEND both ${name})
    endif()
  endforeach()
  set(${out_var} "${both}" PARENT_SCOPE)
endfunction()

pt_archives(ssl crypto)
pt_archives(sodium)
pt_archives(nghttp2)
pt_archives(ngtcp2_crypto_gnutls ngtcp2 gnutls hogweed nettle gmp tasn1 idn2 unistring)

# GnuTLS's archive carries its own builds of the assembly routines that
# libcrypto has too (AES-NI, GHASH, the SHA block functions), under the same
# names. Linked as they are, whichever archive the linker meets first serves
# both libraries: OpenSSL's SHA-256 then ran GnuTLS's copy, which picks its
# instructions from GnuTLS's processor flags, set only once TLS starts, and
# so took the plain integer path in every command without TLS. The program
# links a copy of GnuTLS's archive in which those names, its own uses of them
# included, carry a prefix, so that each library runs its own routines.
if(NOT PT_SANITIZE)
  pt_archive_clashes(${PT_ARCHIVE_gnutls} ${PT_ARCHIVE_crypto} pt_gnutls_clashes)
  set(pt_gnutls_copy ${CMAKE_BINARY_DIR}/archives/libgnutls.a)
  set(pt_gnutls_renames ${CMAKE_BINARY_DIR}/archives/gnutls-renames.txt)
  set(renames "")
  foreach(name IN LISTS pt_gnutls_clashes)
    string(APPEND renames "${name} pt_gnutls_${name}\n")
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/archives)
  file(WRITE ${pt_gnutls_renames} "${renames}")
  execute_process(COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${pt_gnutls_renames}
                          ${PT_ARCHIVE_gnutls} ${pt_gnutls_copy}
                  COMMAND_ERROR_IS_FATAL ANY)
  set_target_properties(static_gnutls PROPERTIES IMPORTED_LOCATION ${pt_gnutls_copy})
  # A changed archive makes the next build configure again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PT_ARCHIVE_gnutls}
                                                               ${PT_ARCHIVE_crypto})
endif()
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
