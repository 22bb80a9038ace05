// What the instruction-level core shows, instruction by instruction, to whoever watches it
// closely: the interrupt-point exploration (its recording of the instructions a window
// runs, where interrupts landed, the hang watchdog) and the GDB remote stub (breakpoints,
// stepping, watchpoints, holding the CPU while virtual time stands still). With an
// observer the core takes interrupts between any two instructions instead of at the end
// of a translated block.
#pragma once

#include <cstdint>
#include <span>

#include "sim/core/machine.h"
#include "sim/cpu/run_end.h"

namespace sim::cpu {

// The core's registers as a debugger numbers them (GDB's order for an M-profile core,
// then the special registers).
enum class CoreRegister : int {
  R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  Sp = 13, Lr = 14, Pc = 15, Xpsr = 16,
  Msp, Psp, Primask, Basepri, Faultmask, Control,
  Count
};

// The core as its observer may read and change it while a hook holds it.
class CoreAccess {
 public:
  virtual ~CoreAccess() = default;
  virtual std::uint32_t read_register(CoreRegister r) = 0;
  // Writing the PC goes on there: the instruction about to run does not.
  virtual void write_register(CoreRegister r, std::uint32_t value) = 0;
  // Flash, local and AHB SRAM; false for anything else (peripheral registers have side
  // effects on read, so a debugger does not see them).
  virtual bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  // As read_memory; a write to the flash also drops the code translated from it.
  virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
  // Virtual time at the current instruction boundary (the machine's clock may lag it).
  virtual Nanos now() = 0;
  // Handler mode (IPSR != 0).
  virtual bool in_handler() = 0;
  // Ends the run here, before the instruction about to run: the core's run() returns `end`.
  virtual void end_run(RunEnd end) = 0;
};

class CoreObserver {
 public:
  virtual ~CoreObserver() = default;
  // Right before the instruction at `pc` runs (an exception taken at this boundary comes
  // first: the next call is then for the handler's first instruction). May hold the core.
  virtual void before_instruction(std::uint32_t pc, CoreAccess& core) = 0;
  // Data accesses to the SRAM, told only when watches_data() says so (it is asked once).
  virtual bool watches_data() const { return false; }
  virtual void data_access(std::uint32_t /*address*/, unsigned /*size*/, bool /*write*/) {}
};

}  // namespace sim::cpu
