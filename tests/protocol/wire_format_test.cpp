// The one place the wire format is written out on purpose: robots flashed before, and the
// servers they were written for, speak exactly these bytes, so protocol/ may not drift
// from them, however consistently everything built from it would follow.
#include <gtest/gtest.h>

#include <string>

#include "protocol/command_code.h"
#include "protocol/command_page.h"
#include "protocol/firmware_paths.h"
#include "protocol/report_targets.h"

namespace {

TEST(WireFormat, IsTheBytesOfTheRobotsAlreadyFlashed) {
  EXPECT_EQ(protocol::command_page_target(), "/Telvora/feed/index.php");
  EXPECT_EQ(protocol::status_report_target(3), "/Telvora/status.php?statusmotor=3");
  EXPECT_EQ(protocol::rssi_report_target(-45), "/Telvora/registra.php?rssi=-45");
  EXPECT_EQ(protocol::command_page(2), "<html><body><h1>2</h1></body></html>\n");
  EXPECT_EQ(protocol::command_page(std::nullopt), "<html><body><p>-</p></body></html>\n");
  EXPECT_EQ(protocol::kReportAnswerLine, "OK\n");
  const struct {
    protocol::CommandCode code;
    int number;
    const char* name;
  } codes[] = {{protocol::CommandCode::kStop, 0, "stop"},
               {protocol::CommandCode::kForward, 1, "forward"},
               {protocol::CommandCode::kRight, 2, "right"},
               {protocol::CommandCode::kLeft, 3, "left"},
               {protocol::CommandCode::kBack, 4, "back"}};
  ASSERT_EQ(protocol::kCommandCodes.size(), std::size(codes));
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(protocol::kCommandCodes[i], codes[i].code);
    EXPECT_EQ(static_cast<int>(codes[i].code), codes[i].number);
    EXPECT_EQ(protocol::command_name(codes[i].code), codes[i].name);
  }
}

}  // namespace
