# The build's include check on a made-up layer: clean sources pass (and the
# stamp is written), a forbidden include in a source or a header fails and
# is named, whatever its spelling; an include of a layer below passes.
# Run as `cmake -DCHECK=cmake/check_layer_includes.cmake -DWORK=dir -P …`.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/layer/sub")

function(check expect_ok)
  file(REMOVE "${WORK}/stamp")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLAYER=p2p -DFORBIDDEN=thread,identity,net,cli
                          -DSOURCE_DIR=${WORK}/layer -DSTAMP=${WORK}/stamp -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(expect_ok AND NOT status EQUAL 0)
    message(FATAL_ERROR "clean sources refused: ${errors}")
  endif()
  if(expect_ok AND NOT EXISTS "${WORK}/stamp")
    message(FATAL_ERROR "no stamp after a clean check")
  endif()
  if(NOT expect_ok AND status EQUAL 0)
    message(FATAL_ERROR "a forbidden include passed")
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

file(WRITE "${WORK}/layer/a.cpp" "#include \"p2p/a.h\"\n#include \"common/bytes.h\"\n#include <boost/asio.hpp>\n// #include \"net/x.h\" in a comment\n")
file(WRITE "${WORK}/layer/sub/b.h" "#pragma once\n#include <nlohmann/json.hpp>\n")
check(TRUE)

file(APPEND "${WORK}/layer/sub/b.h" "  #  include <thread/agent.h>\n")
file(APPEND "${WORK}/layer/a.cpp" "#include \"net/thread_request.h\"\n")
check(FALSE)
foreach(named "a.cpp: #include \"net/thread_request.h\"" "sub/b.h:   #  include <thread/agent.h>")
  string(FIND "${errors}" "${named}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the fault ${named} is not named in: ${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
