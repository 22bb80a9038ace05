// The firmware's paths on the stand-in: the command page carries the code of each fetch in
// the body rover-web gives it, the reports get their answer.
#include "sim/testing/firmware_stand_in.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/command_page.h"
#include "protocol/firmware_paths.h"

namespace sim::testing {
namespace {

std::vector<std::string> fetch_pages(FirmwareStandIn& stand_in, int count) {
  httplib::Client client("127.0.0.1", stand_in.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    const auto res = client.Get(std::string(protocol::kCommandPagePath));
    bodies.push_back(res ? res->body : "no answer");
  }
  return bodies;
}

TEST(FirmwareStandIn, TheCommandPageCarriesEachFetchsCodeAsRoverWebGivesIt) {
  struct Case {
    const char* name;
    FirmwareStandIn::Commands commands;
    std::vector<std::string> pages;
  };
  const std::string none(protocol::kPageWithoutCode);
  // The number of pages listed is also the number of fetches made. In the cycling case a page
  // without a code still uses up its turn: the third and sixth fetches skip 2 and 0-based turn 5,
  // and the seventh is turn 6, which gives 6 mod 5 = 1.
  const std::vector<Case> cases = {
      {"scripted, the last repeats",
       FirmwareStandIn::scripted({3, 1}),
       {protocol::command_page_body(3), protocol::command_page_body(1), protocol::command_page_body(1)}},
      {"empty script", FirmwareStandIn::scripted({}), {protocol::command_page_body(0), protocol::command_page_body(0)}},
      {"cycling, every third without",
       FirmwareStandIn::cycling(3),
       {protocol::command_page_body(0), protocol::command_page_body(1), none, protocol::command_page_body(3),
        protocol::command_page_body(4), none, protocol::command_page_body(1)}},
  };
  for (const auto& c : cases) {
    FirmwareStandIn stand_in(c.commands);
    ASSERT_TRUE(stand_in.start()) << c.name;
    EXPECT_EQ(fetch_pages(stand_in, static_cast<int>(c.pages.size())), c.pages) << c.name;
    EXPECT_EQ(stand_in.fetches(), c.pages.size()) << c.name;
  }
}

TEST(FirmwareStandIn, ReportsAreAnsweredCountedAndRecordedAndAScriptStartsAfresh) {
  FirmwareStandIn stand_in;
  ASSERT_TRUE(stand_in.start());
  httplib::Client client("127.0.0.1", stand_in.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  const std::string status =
      std::string(protocol::kStatusReportPath) + "?" + std::string(protocol::kStatusReportQuery) + "=2";
  const std::string rssi =
      std::string(protocol::kRssiReportPath) + "?" + std::string(protocol::kRssiReportQuery) + "=-45";
  for (const auto& target : {status, rssi}) {
    const auto res = client.Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->body, protocol::kReportAnswer);
  }
  EXPECT_EQ(stand_in.reports(), 2u);
  EXPECT_EQ(stand_in.targets(), (std::vector<std::string>{status, rssi}));
  // The new script takes effect on the running server: counts and targets are cleared, and the
  // next fetch gets code 4 without a restart.
  stand_in.script({4});
  EXPECT_EQ(stand_in.reports(), 0u);
  EXPECT_TRUE(stand_in.targets().empty());
  EXPECT_EQ(fetch_pages(stand_in, 1), (std::vector<std::string>{protocol::command_page_body(4)}));
}

}  // namespace
}  // namespace sim::testing
