#include "sim/cpu/task_threads.h"

#include <algorithm>
#include <string_view>

namespace sim::cpu {
namespace {

// xList: uxNumberOfItems, pxIndex, then the end marker xListEnd (its value, pxNext and
// pxPrevious; a kernel may keep it as a whole item, so a list's size is read off the
// delayed list's symbol).
constexpr std::uint32_t kMiniListSize = 20;
constexpr std::uint32_t kListEnd = 8;
// xListItem: xItemValue, pxNext, pxPrevious, pvOwner, pvContainer.
constexpr std::uint32_t kItemNext = 4;
constexpr std::uint32_t kItemOwner = 12;
constexpr std::uint32_t kItemContainer = 16;
// tskTCB: pxTopOfStack, xGenericListItem, xEventListItem, uxPriority, pxStack, pcTaskName.
constexpr std::uint32_t kGenericItem = 4;
constexpr std::uint32_t kEventItem = 24;
constexpr std::uint32_t kPriority = 44;
constexpr std::uint32_t kName = 52;
constexpr std::uint32_t kNameLength = 16;  // read up to this; the kernel ends the name with a 0
// More items than any list of this RAM can hold: a longer walk is a corrupt list.
constexpr std::uint32_t kMaxItems = 256;
// The saved frame: r4-r11, then r0-r3, r12, lr, pc, xpsr.
constexpr std::uint32_t kFrameWords = 16;

// A C kernel keeps its lists as file statics (plain local symbols); ours, in C++, in an
// unnamed namespace.
std::optional<ImageSymbol> kernel_symbol(const FirmwareImage& image, std::string_view name) {
  if (auto s = image.symbol(name)) return s;
  return image.symbol("_ZN12_GLOBAL__N_1" + std::to_string(name.size()) + std::string(name) + "E");
}

std::uint32_t address_of(const FirmwareImage& image, std::string_view name) {
  const auto s = kernel_symbol(image, name);
  return s ? s->address : 0;
}

std::optional<std::uint32_t> word(const TaskThreads::ReadMemory& read, std::uint32_t address) {
  std::array<std::uint8_t, 4> b{};
  if (address == 0 || !read(address, b)) return std::nullopt;
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Register r's word in the saved frame (index from the saved stack pointer).
std::optional<std::uint32_t> frame_index(CoreRegister r) {
  const int n = static_cast<int>(r);
  if (n >= 4 && n <= 11) return static_cast<std::uint32_t>(n - 4);
  if (n >= 0 && n <= 3) return static_cast<std::uint32_t>(8 + n);
  switch (r) {
    case CoreRegister::R12: return 12u;
    case CoreRegister::Lr: return 13u;
    case CoreRegister::Pc: return 14u;
    case CoreRegister::Xpsr: return 15u;
    default: return std::nullopt;
  }
}

}  // namespace

TaskThreads::TaskThreads(const FirmwareImage& image) {
  current_tcb_ = address_of(image, "pxCurrentTCB");
  const auto delayed = kernel_symbol(image, "xDelayedTaskList1");
  list_size_ = delayed && delayed->size != 0 ? delayed->size : kMiniListSize;
  if (const auto s = kernel_symbol(image, "pxReadyTasksLists")) {
    ready_lists_ = s->address;
    ready_list_count_ = s->size / list_size_;
  }
  delayed_1_ = delayed ? delayed->address : 0;
  delayed_2_ = address_of(image, "xDelayedTaskList2");
  pending_ready_ = address_of(image, "xPendingReadyList");
  termination_ = address_of(image, "xTasksWaitingTermination");
  suspended_ = address_of(image, "xSuspendedTaskList");
  if (const auto s = kernel_symbol(image, "xSchedulerRunning")) {
    scheduler_running_ = s->address;
    scheduler_running_size_ = s->size == 0 ? 4 : s->size;
  }
}

std::uint32_t TaskThreads::current(const ReadMemory& read) const {
  if (!available()) return 0;
  if (scheduler_running_ != 0) {
    std::array<std::uint8_t, 4> b{};
    const auto size = std::min<std::uint32_t>(scheduler_running_size_, 4);
    if (!read(scheduler_running_, std::span(b).first(size))) return 0;
    // pdTRUE or true; anything else is the RAM before start-up cleared it.
    if (b[0] != 1 || b[1] != 0 || b[2] != 0 || b[3] != 0) return 0;
  }
  const std::uint32_t tcb = word(read, current_tcb_).value_or(0);
  return tcb >= kSramBase && tcb < kSramBase + kSramSize ? tcb : 0;
}

std::vector<KernelTask> TaskThreads::tasks(const ReadMemory& read) const {
  std::vector<KernelTask> out;
  const std::uint32_t running = current(read);
  if (running == 0) return out;
  const auto describe = [&](std::uint32_t tcb, const char* state) {
    KernelTask t;
    t.tcb = tcb;
    t.state = tcb == running ? "running" : state;
    t.priority = word(read, tcb + kPriority).value_or(0);
    std::array<std::uint8_t, kNameLength> name{};
    if (read(tcb + kName, name)) {
      for (std::uint8_t c : name) {
        if (c == 0) break;
        t.name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
      }
    }
    return t;
  };
  const auto walk = [&](std::uint32_t list, const char* state) {
    if (list == 0) return;
    const std::uint32_t end = list + kListEnd;
    auto item = word(read, end + kItemNext);
    for (std::uint32_t n = 0; item && *item != end && n < kMaxItems; ++n) {
      const auto owner = word(read, *item + kItemOwner);
      const auto container = word(read, *item + kItemContainer);
      if (!owner || !container || *container != list) return;  // torn while the kernel changes it
      KernelTask t = describe(*owner, state);
      // Waiting without a time-out parks a task in the suspended list with its event item
      // in a queue's list.
      if (list == suspended_ && t.tcb != running && word(read, *owner + kEventItem + kItemContainer).value_or(0) != 0)
        t.state = "blocked";
      bool seen = false;
      for (const auto& o : out) seen |= o.tcb == t.tcb;
      if (!seen) out.push_back(std::move(t));
      item = word(read, *item + kItemNext);
    }
  };
  for (std::uint32_t p = ready_list_count_; p-- > 0;) walk(ready_lists_ + p * list_size_, "ready");
  walk(pending_ready_, "ready");
  walk(delayed_1_, "blocked");
  walk(delayed_2_, "blocked");
  walk(suspended_, "suspended");
  walk(termination_, "deleted");
  // The running task is in a ready list, but between taking it out and putting it back the
  // kernel may hold it in none: it is still a thread.
  bool listed = false;
  for (const auto& t : out) listed |= t.tcb == running;
  if (!listed) out.insert(out.begin(), describe(running, "running"));
  return out;
}

std::optional<CoreRegisters> TaskThreads::saved_registers(std::uint32_t tcb, const CoreRegisters& live,
                                                          const ReadMemory& read) const {
  const auto top = word(read, tcb);
  if (!top) return std::nullopt;
  std::array<std::uint8_t, kFrameWords * 4> bytes{};
  if (!read(*top, bytes)) return std::nullopt;
  const auto at = [&](std::uint32_t i) {
    return static_cast<std::uint32_t>(bytes[i * 4]) | (static_cast<std::uint32_t>(bytes[i * 4 + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[i * 4 + 2]) << 16) | (static_cast<std::uint32_t>(bytes[i * 4 + 3]) << 24);
  };
  CoreRegisters r = live;
  for (int n = 0; n <= static_cast<int>(CoreRegister::Xpsr); ++n) {
    if (const auto i = frame_index(static_cast<CoreRegister>(n))) r[static_cast<std::size_t>(n)] = at(*i);
  }
  const std::uint32_t xpsr = r[static_cast<std::size_t>(CoreRegister::Xpsr)];
  // Bit 9 of the stacked xPSR: the entry aligned the stack by one more word.
  const std::uint32_t sp = *top + kFrameWords * 4 + ((xpsr & (1u << 9)) ? 4 : 0);
  r[static_cast<std::size_t>(CoreRegister::Sp)] = sp;
  r[static_cast<std::size_t>(CoreRegister::Psp)] = sp;
  r[static_cast<std::size_t>(CoreRegister::Xpsr)] = xpsr & ~(1u << 9);
  r[static_cast<std::size_t>(CoreRegister::Control)] = live[static_cast<std::size_t>(CoreRegister::Control)] | 2u;
  return r;
}

std::optional<std::uint32_t> TaskThreads::saved_register_address(std::uint32_t tcb, CoreRegister r,
                                                                 const ReadMemory& read) const {
  const auto i = frame_index(r);
  const auto top = word(read, tcb);
  if (!i || !top) return std::nullopt;
  return *top + *i * 4;
}

}  // namespace sim::cpu
