// The kernel's tasks as a debugger's threads: read from the kernel's own lists in the
// image's RAM (the ready list of each priority, the two delayed lists, the pending-ready,
// suspended and termination lists), found by symbol, with the task control block and list
// layout of the V6.1.1 kernel on the 32-bit core (our kernel keeps the same layout). A task
// that does not run has its registers in the frame the port saved on its own stack: r4 to
// r11 at its saved stack pointer, then the frame the exception entry stacked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/cpu/core_observer.h"
#include "sim/cpu/firmware_image.h"

namespace sim::cpu {

struct KernelTask {
  std::uint32_t tcb = 0;  // the task control block's address: the thread's id
  std::string name;
  const char* state = "";  // running, ready, blocked, suspended, deleted
  std::uint32_t priority = 0;
};

using CoreRegisters = std::array<std::uint32_t, static_cast<std::size_t>(CoreRegister::Count)>;

class TaskThreads {
 public:
  using ReadMemory = std::function<bool(std::uint32_t address, std::span<std::uint8_t> out)>;

  explicit TaskThreads(const FirmwareImage& image);

  // The image has the kernel's lists (without them there is one thread: the core).
  bool available() const { return current_tcb_ != 0 && ready_lists_ != 0; }
  // Tasks once the scheduler runs; none before (the core is then one thread, main's).
  std::vector<KernelTask> tasks(const ReadMemory& read) const;
  // pxCurrentTCB once the scheduler runs, else 0.
  std::uint32_t current(const ReadMemory& read) const;
  // The registers of a task that does not run, from its saved frame; `live` gives what the
  // frame does not hold (the main stack pointer, the masks). Nothing when the frame is
  // outside readable memory.
  std::optional<CoreRegisters> saved_registers(std::uint32_t tcb, const CoreRegisters& live, const ReadMemory& read) const;
  // Where the saved frame keeps register `r` of a task that does not run (r0-r12, lr, pc,
  // xpsr), so that a debugger's write lands there; nothing for the others.
  std::optional<std::uint32_t> saved_register_address(std::uint32_t tcb, CoreRegister r, const ReadMemory& read) const;

 private:
  std::uint32_t current_tcb_ = 0;
  std::uint32_t list_size_ = 0;
  std::uint32_t ready_lists_ = 0, ready_list_count_ = 0;
  std::uint32_t delayed_1_ = 0, delayed_2_ = 0, pending_ready_ = 0, termination_ = 0, suspended_ = 0;
  std::uint32_t scheduler_running_ = 0, scheduler_running_size_ = 0;
};

}  // namespace sim::cpu
