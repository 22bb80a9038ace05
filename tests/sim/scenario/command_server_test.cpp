// The runner's command server answers as rover-web does: the same pages, byte for byte,
// and each queued code once, oldest first.
#include "sim/scenario/command_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "firmware_pages.h"
#include "protocol/report_targets.h"

namespace {

TEST(CommandServer, HandsOutEachQueuedCodeOnceOldestFirst) {
  sim::scenario::CommandServer server;
  server.queue(3);
  server.queue(0);
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  std::vector<std::string> pages;
  for (int i = 0; i < 3; ++i) {
    const auto res = client.Get(protocol::command_page_target());
    ASSERT_TRUE(res);
    pages.push_back(res->body);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{rover::web::command_page(3), rover::web::command_page(0),
                                             rover::web::command_page(std::nullopt)}));
  const auto report = client.Get(protocol::rssi_report_target(-45));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 200);
  EXPECT_EQ(report->body, rover::web::report_ack_body);
}

}  // namespace
