// Faults of the Wi-Fi module model that a run can switch on (rover-sim --fault NAME), each
// one a way the real module or its server is known to misbehave.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string_view>

namespace sim::wifly {

enum class WiflyFault {
  kSilent,            // the module sends nothing at all
  kLateAnswer,        // every answer comes after the firmware's receive window
  kLongAnswer,        // every answer is longer than the firmware's 320-byte buffer
  kGarbage,           // random bytes are mixed into the answers
  kLineErrors,        // some bytes reach the chip with a framing error
  kServerSilent,      // the web server accepts the connection and never answers
  kServerRefused,     // the web server refuses the connection
  kServerSlow,        // the web server answers only after the firmware's window
  kLenientDollar,     // "$$$" in command mode answers CMD and clears the line (the real module does not)
};

struct WiflyFaultInfo {
  WiflyFault fault;
  std::string_view name;
  std::string_view description;
};

// Every fault with its command-line name and a one-line description, in a fixed order.
std::span<const WiflyFaultInfo> wifly_faults();
std::optional<WiflyFault> parse_wifly_fault(std::string_view name);
std::string_view wifly_fault_name(WiflyFault fault);

using WiflyFaultSet = std::set<WiflyFault>;

}  // namespace sim::wifly
