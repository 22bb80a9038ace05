// What the simulator reads of the kernel in the image's RAM, found through the image's
// symbols: the current task, each task's name, state and stack block, and the main stack.
// The offsets follow the kernel's task control block (kernel/src/tasks.cpp) and heap
// block header (kernel/src/heap_2.cpp) on the 32-bit core.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "sim/cpu/firmware_image.h"

namespace sim::cpu {

struct MemoryRange {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t end() const { return base + size; }
};

class KernelView {
 public:
  // Reads guest memory; false when the range is not readable.
  using ReadMemory = std::function<bool(std::uint32_t address, std::span<std::uint8_t> out)>;

  KernelView(const FirmwareImage& image, ReadMemory read);

  // The image has the kernel's symbols (an image without them: nothing to read).
  bool available() const { return current_tcb_symbol_ != 0; }
  std::uint32_t current_task() const;  // pxCurrentTCB, 0 before the first task
  std::string name(std::uint32_t tcb) const;
  // As the kernel's eTaskGetState names it: running, ready, blocked, suspended, deleted.
  const char* state(std::uint32_t tcb) const;
  // The block the kernel heap gave the task for its stack.
  std::optional<MemoryRange> stack_block(std::uint32_t tcb) const;
  // Where the main stack may grow: from the end of the zero-initialised data to its top.
  std::optional<MemoryRange> main_stack_room() const { return main_stack_room_; }
  // The main stack's budget from the link (ROVER_MAIN_STACK_SIZE), and the bytes of every
  // stack the build keeps in reserve (ROVER_STACK_MARGIN): 0 when the image lacks them.
  std::uint32_t main_stack_budget() const { return main_stack_budget_; }
  std::uint32_t stack_margin() const { return stack_margin_; }

 private:
  std::uint32_t word(std::uint32_t address) const;

  ReadMemory read_;
  std::uint32_t current_tcb_symbol_ = 0;
  MemoryRange ready_lists_{};
  std::uint32_t delayed_list_pointer_ = 0, overflow_list_pointer_ = 0;
  std::uint32_t suspended_list_ = 0, termination_list_ = 0;
  std::optional<MemoryRange> main_stack_room_;
  std::uint32_t main_stack_budget_ = 0;
  std::uint32_t stack_margin_ = 0;
};

}  // namespace sim::cpu
