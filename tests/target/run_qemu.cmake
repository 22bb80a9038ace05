# Runs one test image on QEMU's Cortex-M3 machine and passes when QEMU exits with status
# 0 (the image ends itself through semihosting) and, if EXPECT is given, the console
# output contains that text. The QEMU run has its own time-out, below the test's.
#   cmake -DQEMU=... -DIMAGE=... [-DEXPECT=...] [-DQEMU_ARGS="..."] [-DTIMEOUT=seconds] -P run_qemu.cmake
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 60)
endif()
separate_arguments(extra UNIX_COMMAND "${QEMU_ARGS}")
execute_process(
  COMMAND ${QEMU} -M mps2-an385 -nographic -monitor none -serial none -semihosting ${extra} -kernel ${IMAGE}
  TIMEOUT ${TIMEOUT}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
message("${output}${errors}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${IMAGE}: QEMU ended with '${status}'")
endif()
if(DEFINED EXPECT)
  string(FIND "${output}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IMAGE}: the console output lacks '${EXPECT}'")
  endif()
endif()
