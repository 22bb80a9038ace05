/*
 * Measures how deep stacks have gone by looking for the fill byte that use overwrites.
 * task_running() must have seen a task before measure() can report it; describe() turns the
 * results into text.
 */
#include "sim/cpu/stack_watch.h"

#include <cstdio>

namespace sim::cpu {
namespace {

// Bytes written below `range`'s top: from the lowest byte that no longer holds the fill.
std::uint32_t used_bytes(const MemoryRange& range, const KernelView::ReadMemory& read) {
  std::vector<std::uint8_t> bytes(range.size);
  // An unreadable stack counts as 0 bytes used.
  if (!read(range.base, bytes)) return 0;
  std::uint32_t i = 0;
  while (i < range.size && bytes[i] == kStackFillByte) ++i;
  // With 700 fill bytes intact at the bottom of 1024, 324 were used.
  return range.size - i;
}

}  // namespace

void StackWatch::task_running(std::uint32_t tcb) {
  if (tasks_.contains(tcb)) return;
  // A task without a known block isn't stored, so it is looked up again next time.
  if (const auto block = kernel_.stack_block(tcb)) tasks_.emplace(tcb, std::make_pair(kernel_.name(tcb), *block));
}

std::vector<StackDepth> StackWatch::measure(const KernelView::ReadMemory& read) const {
  std::vector<StackDepth> out;
  const std::uint32_t margin = kernel_.stack_margin();
  for (const auto& [tcb, task] : tasks_) {
    const auto& [name, block] = task;
    StackDepth d{name, used_bytes(block, read), block.size, block.size > margin ? block.size - margin : 0};
    out.push_back(d);
  }
  if (const auto room = kernel_.main_stack_room()) {
    // A budget replaces only the reported size; the depth is still measured over the whole room.
    const std::uint32_t budget = kernel_.main_stack_budget() != 0 ? kernel_.main_stack_budget() : room->size;
    StackDepth d{"main stack", used_bytes(*room, read), budget, budget > margin ? budget - margin : 0};
    out.push_back(d);
  }
  return out;
}

std::string describe(const std::vector<StackDepth>& depths) {
  std::string text;
  char line[160];
  for (const auto& d : depths) {
    std::snprintf(line, sizeof line, "stack %s: deepest %u of %u bytes, limit %u %s\n", d.name.c_str(), d.deepest,
                  d.size, d.limit, d.exceeded() ? "EXCEEDED" : "ok");
    text += line;
  }
  return text;
}

}  // namespace sim::cpu
