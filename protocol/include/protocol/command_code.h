// The command codes the operator sends and the motor board's driver runs: one digit on the
// command page, the same number in the status report.
#pragma once

#include <string_view>

namespace protocol {

enum class CommandCode : int { kStop = 0, kForward = 1, kRight = 2, kLeft = 3, kBack = 4 };

inline constexpr int kFirstCommandCode = 0;
inline constexpr int kLastCommandCode = 4;

constexpr bool is_command_code(int code) { return code >= kFirstCommandCode && code <= kLastCommandCode; }

// The operator's word for a code, as the page shows it.
constexpr std::string_view command_name(CommandCode code) {
  switch (code) {
    case CommandCode::kStop: return "stop";
    case CommandCode::kForward: return "forward";
    case CommandCode::kRight: return "right";
    case CommandCode::kLeft: return "left";
    case CommandCode::kBack: return "back";
  }
  return "?";
}

}  // namespace protocol
