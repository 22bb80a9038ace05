// The robot firmware's reading of an answer, redone here so that the tests check the
// server's bytes against the very parse that consumes them: the command code right after
// the first "1>", and the telemetry value 26 characters after the first "Ca", cut at the
// first of '*', 'C', 'L', 'O', 'S'.
#pragma once

#include <optional>
#include <string>

namespace rover::web::test {

// The whole capture the firmware's 320-byte buffer would hold: the module's notices
// around the server's raw answer.
std::string module_capture(const std::string& raw_answer);

// nullopt when the capture holds no "1>".
std::optional<int> firmware_command_code(const std::string& capture);
// nullopt when the capture holds no "Ca".
std::optional<int> firmware_telemetry_value(const std::string& capture);

inline constexpr std::size_t firmware_buffer_size = 320;

}  // namespace rover::web::test
