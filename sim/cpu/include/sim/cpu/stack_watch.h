// Stack depths measured on the simulated chip, not assumed: every stack starts filled with
// the kernel's fill byte (the kernel fills each task's block; the core's RAM powers on
// with the same byte), and a stack's deepest use is where the fill first gives way, read
// at the end of a run. A word of the fill that the program itself wrote reads as unused,
// as with any painting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sim/cpu/kernel_view.h"

namespace sim::cpu {

inline constexpr std::uint8_t kStackFillByte = 0xA5;

struct StackDepth {
  std::string name;     // the task's name, or "main stack"
  std::uint32_t deepest = 0;  // bytes from the stack's top that were written
  std::uint32_t size = 0;     // the task's block, or the main stack's budget
  std::uint32_t limit = 0;    // what the build allows: size less the reserve
  bool exceeded() const { return deepest > limit; }
};

class StackWatch {
 public:
  explicit StackWatch(const KernelView& kernel) : kernel_(kernel) {}
  // Called whenever a task starts running: remembers its stack block.
  void task_running(std::uint32_t tcb);
  // The depths now, every task seen running and the main stack, reading RAM through `read`.
  std::vector<StackDepth> measure(const KernelView::ReadMemory& read) const;

 private:
  const KernelView& kernel_;
  std::map<std::uint32_t, std::pair<std::string, MemoryRange>> tasks_;  // by control block
};

// One line per stack, for the end of a run.
std::string describe(const std::vector<StackDepth>& depths);

}  // namespace sim::cpu
