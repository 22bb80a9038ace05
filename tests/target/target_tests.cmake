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
  "hostecho_test|hostecho: hola\r\nsegunda linea\nPASS")
