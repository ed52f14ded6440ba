# Installs the build into two scratch prefixes and runs the installed tool
# from each with no LD_LIBRARY_PATH: its run path finds the library installed
# beside it, so it starts without ldconfig and wherever the prefix is.
file(REMOVE_RECURSE ${WORK_DIR})
foreach(prefix ${WORK_DIR}/usr ${WORK_DIR}/deeper/opt/orvalo)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc)
    message(FATAL_ERROR "install into ${prefix} failed")
  endif()
  unset(ENV{LD_LIBRARY_PATH})
  execute_process(COMMAND ${prefix}/bin/orvalo create ${prefix}/db
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "the installed tool in ${prefix} does not start (${rc}):\n${out}\n${err}")
  endif()
  execute_process(COMMAND objdump -p ${prefix}/bin/orvalo OUTPUT_VARIABLE dyn)
  if(NOT dyn MATCHES "RUNPATH +\\$ORIGIN/")
    message(FATAL_ERROR "the installed tool has no run path relative to itself:\n${dyn}")
  endif()
endforeach()
message(STATUS "installed tool checked")
