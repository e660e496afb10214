# The layers, in order: each stands on the layers before it (includes their
# headers and links them), unless PT_LAYER_BASES_<layer> names its bases.
set(PT_LAYERS common membership mls thread identity p2p net cli)
# The peer-to-peer transport knows nothing of Threads.
set(PT_LAYER_BASES_p2p common)

set(PT_LAYER_INCLUDES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)

# The layers `name` may stand on, into `out`.
function(pt_layer_bases name out)
  list(FIND PT_LAYERS ${name} index)
  if(index LESS 0)
    message(FATAL_ERROR "${name} is not one of the layers (${PT_LAYERS})")
  endif()
  if(DEFINED PT_LAYER_BASES_${name})
    set(${out} ${PT_LAYER_BASES_${name}} PARENT_SCOPE)
  else()
    list(SUBLIST PT_LAYERS 0 ${index} bases)
    set(${out} ${bases} PARENT_SCOPE)
  endif()
endfunction()

# Makes building `target` fail while a source of the layer `name` (in the
# current source folder) includes a header of a layer it may not stand on,
# or while `deps` name such a layer's library. The check runs again when one
# of the layer's files changes.
function(pt_check_layer name target deps)
  pt_layer_bases(${name} bases)
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^pt_(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST bases)
      message(FATAL_ERROR "layer ${name} may not stand on ${CMAKE_MATCH_1} (its bases: ${bases})")
    endif()
  endforeach()
  set(forbidden ${PT_LAYERS})
  list(REMOVE_ITEM forbidden ${name} ${bases})
  if(NOT forbidden)
    return()
  endif()
  list(JOIN forbidden "," forbidden_text)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.stamp")
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DFORBIDDEN=${forbidden_text}
                             -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DSTAMP=${stamp}
                             -P ${PT_LAYER_INCLUDES_SCRIPT}
                     DEPENDS ${files} ${PT_LAYER_INCLUDES_SCRIPT}
                     COMMENT "Checking the includes of layer ${name}"
                     VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# One static library per layer. Sources are collected from the layer's folder,
# so adding a file needs no edit here.
function(pt_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    add_library(pt_${name} INTERFACE)
    target_include_directories(pt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(pt_${name} INTERFACE ${L_DEPS})
    pt_check_layer(${name} pt_${name} "${L_DEPS}")
    return()
  endif()
  add_library(pt_${name} STATIC ${srcs})
  target_include_directories(pt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pt_${name} PUBLIC ${L_DEPS})
  pt_check_layer(${name} pt_${name} "${L_DEPS}")
endfunction()

# One GoogleTest executable per tested layer.
function(pt_layer_tests name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
      PT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()
