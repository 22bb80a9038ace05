// Stand-ins for the few registers the WiFly driver touches, for the fuzz harness: plain
// memory with nothing behind it (the harness plays the port).
#pragma once

#include <cstdint>

struct FuzzRegisters {
  volatile uint32_t PINSEL1, FIODIR, FIOCLR, FIOSET, IER;
};
extern FuzzRegisters fuzz_registers;

#define LPC_PINCON (&fuzz_registers)
#define LPC_GPIO0 (&fuzz_registers)
#define LPC_UART0 (&fuzz_registers)
