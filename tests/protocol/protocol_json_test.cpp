// protocol-json, which the scripts, the page's tests and the benchmarks' peers take the
// wire format from: what it writes is protocol/'s, and the pieces of the command page
// join to the page the web application sends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "protocol/command_code.h"
#include "protocol/command_page.h"
#include "protocol/firmware_paths.h"

namespace {

// protocol-json's standard output and exit status with `args`.
std::pair<std::string, int> run(const std::string& args) {
  const std::string command = std::string("'") + ROVER_PROTOCOL_JSON + "' " + args + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {"", -1};
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  const int status = ::pclose(out);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ProtocolJson, TheWireFormatIsProtocols) {
  const auto [text, status] = run("");
  ASSERT_EQ(status, 0);
  const nlohmann::json wire = nlohmann::json::parse(text);
  EXPECT_EQ(wire["command_page_path"], protocol::kCommandPagePath);
  EXPECT_EQ(wire["status_report_path"], protocol::kStatusReportPath);
  EXPECT_EQ(wire["status_report_query"], protocol::kStatusReportQuery);
  EXPECT_EQ(wire["rssi_report_path"], protocol::kRssiReportPath);
  EXPECT_EQ(wire["rssi_report_query"], protocol::kRssiReportQuery);
  EXPECT_EQ(wire["command_marker"], protocol::kCommandMarker);
  EXPECT_EQ(wire["page_without_code"], protocol::command_page(std::nullopt));
  EXPECT_EQ(wire["report_answer"], protocol::kReportAnswerLine);
  ASSERT_EQ(wire["codes"].size(), protocol::kCommandCodes.size());
  for (const protocol::CommandCode c : protocol::kCommandCodes) {
    const int code = static_cast<int>(c);
    SCOPED_TRACE(code);
    EXPECT_EQ(wire["codes"][std::string(protocol::command_name(c))], code);
    // A peer that joins the pieces around a code sends the page rover-web sends.
    EXPECT_EQ(wire["command_page_before_code"].get<std::string>() + std::to_string(code) +
                  wire["command_page_after_code"].get<std::string>(),
              protocol::command_page(code));
  }
}

TEST(ProtocolJson, OneFieldComesAsItIsOrQuoted) {
  struct Case {
    std::string args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"command_page_path", std::string(protocol::kCommandPagePath), 0},
      {"codes.back", std::to_string(static_cast<int>(protocol::CommandCode::kBack)), 0},
      {"report_answer", std::string(protocol::kReportAnswerLine), 0},
      {"--quoted report_answer", nlohmann::json(protocol::kReportAnswerLine).dump(), 0},
      {"no_such_field", "", 2},
      {"codes.sideways", "", 2},
      {"--quoted", "", 2},
      {"--raw command_page_path", "", 2},
      {"command_page_path rssi_report_path", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [text, status] = run(c.args);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.out);
  }
}

}  // namespace
