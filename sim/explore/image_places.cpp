/*
 * Builds its tables once, in the constructor, and answers every later question from them:
 * functions sorted by start, flags with their ports, and handler entries sorted for a binary
 * search. A symbol the image lacks leaves an empty poll range or no flag, so the matching test
 * just says no.
 */
#include "image_places.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sim/core/machine.h"

namespace sim::explore {
namespace {

std::string demangle(const std::string& name) {
  int status = 0;
  // The buffer comes from malloc, hence free. A name that is not mangled makes the call fail and
  // is kept as it stands.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

}  // namespace

ImagePlaces::ImagePlaces(const cpu::FirmwareImage& image) {
  for (const auto& s : image.symbols()) {
    if (s.size == 0 || s.address >= cpu::kFlashSize) continue;
    functions_.push_back(Function{demangle(s.name), CodeRange{s.address, s.address + s.size}});
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const Function& a, const Function& b) { return a.range.begin < b.range.begin; });
  if (auto r = function("PlatformPoll")) poll_ = *r;
  for (int port : {0, 1, 3}) {
    const std::string name = "UART" + std::to_string(port) + "TxEmpty";
    if (const auto s = image.symbol(name)) flags_.push_back(TransmitFlag{port, s->address, name});
  }
  for (int e = 1; e < kExceptionCount; ++e) {
    // Word e of the vector table lies at 4 * e; word 0 is the initial stack pointer, so the loop
    // starts at 1. Bit 0, the Thumb mark, is cleared to let the entry compare equal to a PC.
    const std::uint32_t entry = image.word(4u * static_cast<std::uint32_t>(e)) & ~1u;
    if (entry != 0 && entry < cpu::kFlashSize) handler_entries_.push_back(entry);
  }
  std::sort(handler_entries_.begin(), handler_entries_.end());
}

const TransmitFlag* ImagePlaces::flag_at(std::uint32_t address) const {
  for (const auto& f : flags_)
    if (f.address == address) return &f;
  return nullptr;
}

bool ImagePlaces::handler_entry(std::uint32_t pc) const {
  return std::binary_search(handler_entries_.begin(), handler_entries_.end(), pc);
}

std::optional<CodeRange> ImagePlaces::function(const std::string& name) const {
  for (const auto& f : functions_) {
    // The "(" keeps "UARTSend" from matching "UARTSendByte(...)". Among overloads the one at the
    // lowest address wins.
    if (f.name == name || f.name.rfind(name + "(", 0) == 0) return f.range;
  }
  return std::nullopt;
}

std::string ImagePlaces::describe(std::uint32_t pc) const {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%08X", pc);
  auto it = std::upper_bound(functions_.begin(), functions_.end(), pc,
                             [](std::uint32_t a, const Function& f) { return a < f.range.begin; });
  // upper_bound gives the first function that starts after pc, so the one before it is the only
  // candidate; in a gap between functions the bare address is returned.
  if (it == functions_.begin()) return hex;
  --it;
  if (!it->range.contains(pc)) return hex;
  char offset[48];
  std::snprintf(offset, sizeof offset, "+0x%x (%s)", pc - it->range.begin, hex);
  return it->name + offset;
}

}  // namespace sim::explore
