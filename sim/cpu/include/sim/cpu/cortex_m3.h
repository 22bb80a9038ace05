// The LPC1768's Cortex-M3 at instruction level: the image runs on Debian's unicorn (the
// Cortex-M3 model) against the board's peripheral models, on the machine's clock and
// event queue.
// - Memory: flash (512 KB, read and execute; a write is a bus fault) at 0, local SRAM
//   (32 KB) at 0x10000000, the AHB SRAM (32 KB) at 0x2007C000, the board's peripherals
//   through the machine's bus; any other address stops the run, naming it, the PC and
//   the time. A system reset request (AIRCR) restarts the core from the vectors.
// - Exceptions as the architecture takes them: 8 words stacked on the active stack (4
//   more for 8-byte alignment, bit 9 of the stacked xPSR), IPSR and EXC_RETURN in LR, the
//   handler on the main stack; the return through EXC_RETURN to thread or handler mode on
//   MSP or PSP, tail-chaining to a pending exception. Priorities, BASEPRI and PRIMASK are
//   the machine's NVIC model. Faults escalate to HardFault (priority -1), traced as a halt.
// - Interrupts are taken between any two instructions, as the chip takes them: at the first
//   boundary at or after the event that pends them, or right after the store that pends
//   them. Each instruction's cycles are counted as it starts, so that a register read sees
//   the time of its own instruction. Inside an IT block the interrupt waits for the block's
//   end (at most four instructions).
// - Time: every block costs its instructions' cycles (cycle_costs.h) plus the flash wait
//   states (flash_accelerator.h) plus 2 for a taken branch; 12 cycles for an exception
//   entry, 10 for a return, 6 for a tail-chain. Virtual time is cycles over the core clock
//   the system-control model gives (4 MHz from the internal oscillator after reset).
// - Busy waits of the image's wait primitives are skipped (spin_skip.h), unless stepping
//   is asked for.
// - Each return to a task traces the task switch as the host port does ("task" records)
//   and notes the task's stack block, whose depth stack_depths() measures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip/board.h"
#include "sim/cpu/block_observer.h"
#include "sim/cpu/core_observer.h"
#include "sim/cpu/firmware_image.h"
#include "sim/cpu/register_trace.h"
#include "sim/cpu/run_end.h"
#include "sim/cpu/stack_watch.h"

namespace sim::cpu {

struct CoreStatistics {
  std::uint64_t cycles = 0;
  std::uint64_t blocks = 0;
  std::uint64_t exceptions = 0;
  std::uint64_t passes_skipped = 0;
  std::uint64_t runs = 0;  // how often the library's emulation was started
  std::uint64_t spin_cycles_per_pass = 0;  // as last measured in the counting wait primitive
};

class CortexM3 final : public InstructionCore {
 public:
  struct Options {
    bool skip_waits = true;  // false: every pass of every wait is executed
    // Where semihosting writes go (handle 1 output, 2 error); default: this process's.
    std::function<void(int handle, std::string_view bytes)> console;
    // What the person running hears of the core while the run goes on (a fault taken, a
    // halt, a lock-up), one line each without a program's name: the program prints it as
    // its own. Default: standard error as it is. How the run ended is run()'s answer.
    std::function<void(std::string_view line)> tell;
    // Times each call of the function at this address (0: none): from its first
    // instruction to the instruction it returns to, with its first argument (r0).
    std::uint32_t timed_function = 0;
    std::function<void(std::uint32_t argument, std::uint64_t cycles)> on_timed_call;
    // Told of every instruction boundary (not owned).
    CoreObserver* observer = nullptr;
    // Told of every block that runs (not owned; interrupts stay where they would be).
    std::vector<BlockObserver*> block_observers;
    // Traces every peripheral register access (not owned; may be null).
    RegisterTrace* register_trace = nullptr;
  };

  CortexM3(Board& board, const FirmwareImage& image, Options options);
  ~CortexM3() override;
  CortexM3(const CortexM3&) = delete;
  CortexM3& operator=(const CortexM3&) = delete;

  // Powers on: SP from entry 0, PC from entry 1, then runs until a semihosting exit, a core
  // that can go no further or the debugger's kill, and returns which. The machine's end
  // time and its unmodelled stop (an unmapped access) end the run without coming back.
  RunEnd run();

  // The machine calls this when an exception became pending.
  void exceptions_pending() override;

  CoreStatistics statistics() const;
  std::uint32_t core_clock_hz() const;
  // Messages worth one line at start (a wait primitive that will not be skipped).
  const std::vector<std::string>& notes() const;
  // SRAM as the core sees it (kSramSize bytes from kSramBase).
  const std::uint8_t* sram() const;
  // The deepest use of every task's stack seen running and of the main stack, so far.
  std::vector<StackDepth> stack_depths() const;
  // Tells the block observers that the run ends here (the machine's end of run calls it).
  void end_block_observers();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::cpu
