# Runs one LPC1768 test image on the instruction-level core and passes when the image ends
# itself with status 0 through semihosting and, if EXPECT is given, its console output
# contains that text. A missing image says how to build it.
#   cmake -DRUNNER=... -DIMAGE=... [-DEXPECT=...] -P run_on_core.cmake
if(NOT EXISTS "${IMAGE}")
  message(FATAL_ERROR "${IMAGE} is missing: build the target first (cmake --preset target && cmake --build --preset target)")
endif()
execute_process(
  COMMAND ${RUNNER} ${IMAGE} --duration 60
  TIMEOUT 120
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
message("${output}${errors}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${IMAGE}: the core's run ended with '${status}'")
endif()
if(DEFINED EXPECT)
  string(FIND "${output}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IMAGE}: the console output lacks '${EXPECT}'")
  endif()
endif()
