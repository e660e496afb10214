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
    return()
  endif()
  add_library(pt_${name} STATIC ${srcs})
  target_include_directories(pt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pt_${name} PUBLIC ${L_DEPS})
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
