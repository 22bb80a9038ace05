# Checks that the image binds the kernel by its C names: every kernel function the
# firmware and the port need is an unmangled text symbol, and no symbol of the image is a
# C++-mangled function of the kernel interface (one declared without C linkage, which a
# kernel built as C could not provide).
#   cmake -DNM=arm-none-eabi-nm -DIMAGE=rover_firmware.elf -P kernel_symbols.cmake
execute_process(COMMAND ${NM} ${IMAGE} OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${IMAGE} failed (${status}): ${errors}")
endif()

set(expected
  # what the firmware calls
  xTaskGenericCreate vTaskStartScheduler xQueueCreate xQueueCreateMutex xQueueGenericSend
  xQueueGenericReceive uxQueueMessagesWaiting
  # what the port and the kernel's modules call of each other
  vTaskSwitchContext vTaskIncrementTick vTaskSuspendAll xTaskResumeAll pvPortMalloc vPortFree
  vListInitialise vListInsert vListInsertEnd vListRemove
  pxPortInitialiseStack xPortStartScheduler vPortEnterCritical vPortExitCritical
  vPortSVCHandler xPortPendSVHandler xPortSysTickHandler)
set(missing)
foreach(name IN LISTS expected)
  if(NOT symbols MATCHES "[0-9a-f]+ T ${name}\n")
    list(APPEND missing ${name})
  endif()
endforeach()

string(REGEX MATCHALL "_Z[0-9]+(x|v|ux|pv|px)(Task|Queue|Port|List)[A-Za-z_0-9]*" mangled "${symbols}")
if(missing OR mangled)
  message(FATAL_ERROR "${IMAGE}: kernel functions without their C names: ${missing}; mangled kernel symbols: ${mangled}")
endif()
list(LENGTH expected count)
message("kernel symbols: ${count} kernel functions bound by their C names, none mangled")
