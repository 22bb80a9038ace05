// The command codes the operator sends and the motor board's driver runs: one digit on the
// command page, right after its marker, and the same number in the status report. Valid for
// the image too (no heap); the marker is a literal as well (ROVER_PROTOCOL_COMMAND_MARKER),
// for the firmware's own constant.
#pragma once

#include <array>
#include <string_view>

#define ROVER_PROTOCOL_COMMAND_MARKER "1>"

namespace protocol {

// What the firmware looks for in the command page's answer; the number after it is the code.
inline constexpr std::string_view kCommandMarker = ROVER_PROTOCOL_COMMAND_MARKER;

enum class CommandCode : int { kStop = 0, kForward = 1, kRight = 2, kLeft = 3, kBack = 4 };

inline constexpr int kFirstCommandCode = 0;
inline constexpr int kLastCommandCode = 4;

// Every code, in order.
inline constexpr std::array<CommandCode, 5> kCommandCodes = {
    CommandCode::kStop, CommandCode::kForward, CommandCode::kRight, CommandCode::kLeft, CommandCode::kBack};
static_assert(static_cast<int>(kCommandCodes.front()) == kFirstCommandCode &&
              static_cast<int>(kCommandCodes.back()) == kLastCommandCode);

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
