// The fault names that rover-sim accepts and lists in its help.
#include "sim/wifly/wifly_faults.h"

#include <array>

namespace sim::wifly {
namespace {

// The three functions below read this one table, so a row added here is listed, parsed and named
// at once. Names and fault values must stay unique, because both searches stop at the first match.
constexpr std::array kFaults{
    WiflyFaultInfo{WiflyFault::kSilent, "wifly-silent", "the Wi-Fi module sends nothing at all"},
    WiflyFaultInfo{WiflyFault::kLateAnswer, "wifly-late", "every module answer arrives after its receive window"},
    WiflyFaultInfo{WiflyFault::kLongAnswer, "wifly-long", "every module answer is longer than 320 bytes"},
    WiflyFaultInfo{WiflyFault::kGarbage, "wifly-garbage", "random bytes are mixed into the module's answers"},
    WiflyFaultInfo{WiflyFault::kLineErrors, "wifly-line-errors", "some module bytes arrive with a framing error"},
    WiflyFaultInfo{WiflyFault::kServerSilent, "server-silent",
                   "the web server accepts the module's connection and never answers"},
    WiflyFaultInfo{WiflyFault::kServerRefused, "server-refused", "the web server refuses the module's connection"},
    WiflyFaultInfo{WiflyFault::kServerSlow, "server-slow",
                   "the web server's answer comes 11 s after the request, past the firmware's 10 s window"},
    WiflyFaultInfo{WiflyFault::kLenientDollar, "wifly-lenient-dollar",
                   "\"$$$\" in command mode answers CMD again and clears the command line (the documented module "
                   "joins it to the line instead)"},
};

}  // namespace

// The span points into the constant table, so it stays valid for the whole program and lists the
// faults in table order.
std::span<const WiflyFaultInfo> wifly_faults() { return kFaults; }

// The match is exact, upper and lower case included. An unknown name gives nullopt, which leaves
// the message to the caller.
std::optional<WiflyFault> parse_wifly_fault(std::string_view name) {
  for (const auto& info : kFaults) {
    if (info.name == name) return info.fault;
  }
  return std::nullopt;
}

// A value without a row gives "?" rather than an empty name.
std::string_view wifly_fault_name(WiflyFault fault) {
  for (const auto& info : kFaults) {
    if (info.fault == fault) return info.name;
  }
  return "?";
}

}  // namespace sim::wifly
