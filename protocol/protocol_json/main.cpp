// Writes the robot's wire format (protocol/) as JSON on standard output, for the browser
// tests' scripts (protocol.mjs), so that they repeat none of it.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/command_code.h"
#include "protocol/command_page.h"
#include "protocol/firmware_paths.h"

int main() {
  using protocol::CommandCode;
  nlohmann::json codes;
  for (const CommandCode c :
       {CommandCode::kStop, CommandCode::kForward, CommandCode::kRight, CommandCode::kLeft, CommandCode::kBack})
    codes[std::string(protocol::command_name(c))] = static_cast<int>(c);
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
  };
  std::puts(wire.dump(2).c_str());
  return 0;
}
