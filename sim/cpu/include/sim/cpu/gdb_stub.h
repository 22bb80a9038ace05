// A GDB remote stub for the instruction-level core: one debugger on a loopback TCP port
// (Boost.Asio, blocking), served from inside the core's instruction hook. While the
// debugger holds the CPU nothing else runs, so virtual time stands still.
// - The core waits at its first instruction (the reset handler) for the debugger.
// - Registers (r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control,
//   described to GDB as an M-profile core), memory (flash, SRAM), software and hardware
//   breakpoints (both kept by the stub: the flash is not patched), single step, continue,
//   interrupt (Ctrl-C), watchpoints on SRAM (write, read, access), detach and kill.
// - When the run ends at its set time the debugger is told the program exited.
// - With the image's symbols, the kernel's tasks are the threads (task_threads.h): their
//   names, states and priorities, and the registers of each from its saved frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sim/cpu/core_observer.h"
#include "sim/cpu/firmware_image.h"
#include "sim/core/machine.h"

namespace sim::cpu {

class GdbStub final : public CoreObserver {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). Throws std::runtime_error saying why not.
  // `image` (may be null) names the kernel's lists for the task threads.
  GdbStub(Machine& m, std::uint16_t port, const FirmwareImage* image = nullptr);
  ~GdbStub() override;
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  std::uint16_t port() const;
  // A kill request ends the run: the core's run() returns RunEnd::Cause::kDebuggerEnded.
  // Where the stub's lines for the person running go (a debugger connected, gone), without
  // a program's name (default: standard error as it is).
  void set_tell(std::function<void(std::string_view line)> tell);
  // The run reached its end: a debugger still attached is told that the program exited
  // with `status`.
  void run_ended(int status = 0);
  // Stops the core at its next instruction for the debugger (as a breakpoint would), then,
  // once the debugger lets it go on, calls `after` (a scenario's failed step ends the run).
  void stop_then(std::function<void()> after);

  void before_instruction(std::uint32_t pc, CoreAccess& core) override;
  bool watches_data() const override { return true; }
  void data_access(std::uint32_t address, unsigned size, bool write) override;

 private:
  class Session;
  std::unique_ptr<Session> session_;
};

}  // namespace sim::cpu
