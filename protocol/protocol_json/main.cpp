// Writes the robot's wire format (protocol/) as JSON on standard output: the paths and
// queries, the codes by the operator's words, and the web application's answers whole
// (the command page around its code, the page without one, a report's answer).
//   protocol-json                  all of it
//   protocol-json FIELD            one field as it is (codes.forward: a member's member)
//   protocol-json --quoted FIELD   one field as a JSON value (a string in quotes, escaped)
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/command_code.h"
#include "protocol/command_page.h"
#include "protocol/firmware_paths.h"

int main(int argc, char** argv) {
  nlohmann::json codes;
  for (const protocol::CommandCode c : protocol::kCommandCodes)
    codes[std::string(protocol::command_name(c))] = static_cast<int>(c);
  // The page for a code, cut where the code stands (right after the marker).
  const std::string page = protocol::command_page(protocol::kFirstCommandCode);
  const std::size_t code_at = page.find(protocol::kCommandMarker) + protocol::kCommandMarker.size();
  const std::size_t code_length = std::to_string(protocol::kFirstCommandCode).size();
  const nlohmann::json wire = {
      {"command_page_path", protocol::kCommandPagePath},
      {"status_report_path", protocol::kStatusReportPath},
      {"status_report_query", protocol::kStatusReportQuery},
      {"rssi_report_path", protocol::kRssiReportPath},
      {"rssi_report_query", protocol::kRssiReportQuery},
      {"command_marker", protocol::kCommandMarker},
      {"first_command_code", protocol::kFirstCommandCode},
      {"last_command_code", protocol::kLastCommandCode},
      {"codes", codes},
      {"command_page_before_code", page.substr(0, code_at)},
      {"command_page_after_code", page.substr(code_at + code_length)},
      {"page_without_code", protocol::command_page(std::nullopt)},
      {"report_answer", protocol::kReportAnswerLine},
  };
  const bool quoted = argc == 3 && std::string_view(argv[1]) == "--quoted";
  if (argc == 1) {
    std::puts(wire.dump(2).c_str());
    return 0;
  }
  if (argc > 3 || (argc == 3 && !quoted) || std::string_view(argv[argc - 1]).starts_with("-")) {
    std::fputs("usage: protocol-json [[--quoted] FIELD]\n", stderr);
    return 2;
  }
  std::string pointer = "/" + std::string(argv[argc - 1]);
  for (char& c : pointer)
    if (c == '.') c = '/';
  const nlohmann::json::json_pointer at(pointer);
  if (!wire.contains(at)) {
    std::fprintf(stderr, "protocol-json: no field '%s'\n", argv[argc - 1]);
    return 2;
  }
  const nlohmann::json& value = wire.at(at);
  std::fputs((quoted || !value.is_string() ? value.dump() : value.get<std::string>()).c_str(), stdout);
  return 0;
}
