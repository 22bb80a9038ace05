// C-library parse of captures, as the firmware performs it.
#include "firmware_parse.h"

#include <cstdlib>
#include <cstring>
#include <vector>
#include "protocol/command_code.h"

namespace rover::web::test {

std::string module_capture(const std::string& raw_answer) {
  return "open\r\nConnect to 127.0.0.1:80\r\n<4.00> *OPEN*" + raw_answer + "*CLOS*";
}

std::optional<int> firmware_command_code(const std::string& capture) {
  const char* marker = std::strstr(capture.c_str(), ROVER_PROTOCOL_COMMAND_MARKER);
  if (!marker) return std::nullopt;
  // atoi stops at the first character that is not a digit and gives 0 when no number follows the
  // marker.
  return std::atoi(marker + 2);
}

std::optional<int> firmware_telemetry_value(const std::string& capture) {
  const char* marker = std::strstr(capture.c_str(), "Ca");
  if (!marker) return std::nullopt;
  std::size_t from = static_cast<std::size_t>(marker - capture.c_str()) + 26;
  // The zero fill and the copy of at most 319 characters keep the text terminated; a value
  // position past the capture's end leaves it empty, which reads as 0.
  std::vector<char> parser(firmware_buffer_size, '\0');
  if (from < capture.size()) std::strncpy(parser.data(), capture.c_str() + from, parser.size() - 1);
  // strtok ends the text in place, so "17*CLOS*" becomes "17".
  std::strtok(parser.data(), "*CLOS*");
  return std::atoi(parser.data());
}

}  // namespace rover::web::test
