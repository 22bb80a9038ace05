/*
 * Reads the firmware's scheduler from outside, without calling into it. The constructor turns
 * linker symbols into addresses once, and the other methods read target memory afresh through the
 * supplied callback. A task is identified by the target address of its control block, and the list
 * its items point back to decides its state. A missing symbol or a failed word read becomes 0, so
 * 0 has to be taken as unknown or absent.
 */
#include "sim/cpu/kernel_view.h"

#include <array>

namespace sim::cpu {
namespace {

// tskTaskControlBlock: pxTopOfStack, two 20-byte list items, uxPriority, pxStack, name.
constexpr std::uint32_t kGenericContainer = 4 + 16;
constexpr std::uint32_t kEventContainer = 24 + 16;
constexpr std::uint32_t kStackPointer = 48;
constexpr std::uint32_t kName = 52;
constexpr std::uint32_t kNameLength = 12;  // configMAX_TASK_NAME_LEN
// heap_2's block header before the returned pointer: next free block, block size.
constexpr std::uint32_t kHeapHeader = 8;

std::uint32_t address_of(const FirmwareImage& image, const char* name) {
  const auto s = image.symbol(name);
  return s ? s->address : 0;
}

}  // namespace

KernelView::KernelView(const FirmwareImage& image, ReadMemory read) : read_(std::move(read)) {
  current_tcb_symbol_ = address_of(image, "pxCurrentTCB");
  if (const auto s = image.symbol("_ZN12_GLOBAL__N_117pxReadyTasksListsE")) ready_lists_ = {s->address, s->size};
  // These two symbols are pointer variables, so state() reads the list address through them; the
  // two below are the lists themselves.
  delayed_list_pointer_ = address_of(image, "_ZN12_GLOBAL__N_117pxDelayedTaskListE");
  overflow_list_pointer_ = address_of(image, "_ZN12_GLOBAL__N_125pxOverflowDelayedTaskListE");
  suspended_list_ = address_of(image, "_ZN12_GLOBAL__N_118xSuspendedTaskListE");
  termination_list_ = address_of(image, "_ZN12_GLOBAL__N_124xTasksWaitingTerminationE");
  const auto ebss = image.symbol("_ebss");
  const auto top = image.symbol("_vStackTop");
  if (ebss && top && top->address > ebss->address) main_stack_room_ = MemoryRange{ebss->address, top->address - ebss->address};
  main_stack_budget_ = address_of(image, "ROVER_MAIN_STACK_SIZE");
  stack_margin_ = address_of(image, "ROVER_STACK_MARGIN");
}

std::uint32_t KernelView::word(std::uint32_t address) const {
  std::array<std::uint8_t, 4> b{};
  if (!read_(address, b)) return 0;
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint32_t KernelView::current_task() const { return available() ? word(current_tcb_symbol_) : 0; }

std::string KernelView::name(std::uint32_t tcb) const {
  std::array<std::uint8_t, kNameLength> b{};
  if (!read_(tcb + kName, b)) return "?";
  std::string out;
  for (std::uint8_t c : b) {
    if (c == 0) break;
    out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return out;
}

const char* KernelView::state(std::uint32_t tcb) const {
  // Tested first because the running task also stays in a ready list.
  if (tcb == current_task()) return "running";
  const std::uint32_t list = word(tcb + kGenericContainer);
  // The zero test keeps a task in no list from matching a list pointer that could not be read,
  // since word() gives 0 for both.
  if (list != 0 && (list == word(delayed_list_pointer_) || list == word(overflow_list_pointer_))) return "blocked";
  if (list == termination_list_ || list == 0) return "deleted";
  // A task waiting on an event without a timeout also sits in the suspended list; only its event
  // container tells the two apart.
  if (list == suspended_list_) return word(tcb + kEventContainer) == 0 ? "suspended" : "blocked";
  return "ready";
}

std::optional<MemoryRange> KernelView::stack_block(std::uint32_t tcb) const {
  const std::uint32_t base = word(tcb + kStackPointer);
  if (base < kHeapHeader) return std::nullopt;
  // The size word lies 4 bytes before the stack and counts the header: 0x208 stored there gives a
  // 512-byte stack.
  const std::uint32_t block = word(base - kHeapHeader + 4);
  if (block <= kHeapHeader || block > kSramSize) return std::nullopt;
  return MemoryRange{base, block - kHeapHeader};
}

}  // namespace sim::cpu
