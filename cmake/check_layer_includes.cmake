# Run by the build as `cmake -DLAYER=… -DFORBIDDEN=a,b -DSOURCE_DIR=…
# -DSTAMP=… -P check_layer_includes.cmake`: fails, naming every such line,
# when a source of the layer includes a header of a layer in FORBIDDEN;
# touches STAMP otherwise.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" forbidden "${FORBIDDEN}")
file(GLOB_RECURSE files "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h")
list(SORT files)
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_]+)/")
set(faults "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "${include_pattern}")
  foreach(line IN LISTS lines)
    if(line MATCHES "${include_pattern}" AND CMAKE_MATCH_1 IN_LIST forbidden)
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
      string(APPEND faults "\n  ${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "layer ${LAYER} includes headers of layers it may not stand on "
                      "(${FORBIDDEN}):${faults}")
endif()
file(TOUCH "${STAMP}")
