# The target tests and the text each must print: run on QEMU by the target build and, built
# for the LPC1768's memory map, on the instruction-level core by the host build.
set(ROVER_TARGET_TESTS
  "startup_test|second boot: data copied and zeroed again"
  "port_switch_test|PendSV keeps r4 to r11 across switches"
  "queue_timeout_test|received after ticks"
  "priority_inheritance_test|holder ran at priority 3"
  "critical_interrupt_test|PASS"
  "stack_overflow_test|overflow reported for task Victim"
  "stack_pointer_overflow_test|stack pointer overflow reported for task Victim"
  "equal_priority_test|xQueueReceive(12000) returned after ticks 12001"
  "heap_bound_test|served 10224"
  "c_caller_test|C caller: codes 1 2 3 passed through the queue"
  "hostecho_test|hostecho: hola\r\nsegunda linea\nPASS")
# Depends on our port's safer interrupt-mask macros, which the V6.1.1 release's port does
# not have: run only against our kernel.
if(NOT ROVER_KERNEL_SOURCE)
  list(APPEND ROVER_TARGET_TESTS "isr_mask_test|the interrupt mask gives back the mask it found")
endif()
