// The live page's model: what it shows from the trace, and its stream over real HTTP.
#include "sim/live_view/live_view.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace {

void uart(sim::LiveView& v, sim::Nanos t, int port, const char* dir, std::string_view text) {
  for (unsigned char c : text) {
    v.record(t, "uart", "\"port\":" + std::to_string(port) + ",\"dir\":\"" + dir + "\",\"byte\":" + std::to_string(c));
  }
}

TEST(LiveView, ConsoleAndLinesComeIncrementallyAfterEachCursor) {
  sim::LiveView view(nullptr);
  uart(view, 10, 3, "tx", "Hola\r\n");
  uart(view, 20, 0, "rx", "CMD");
  sim::LiveView::Cursors cursors;
  auto first = view.update_after(cursors);
  EXPECT_EQ(first["console"], "Hola\r\n");
  EXPECT_EQ(first["traffic"]["0/rx"]["bytes"], nlohmann::json::array({'C', 'M', 'D'}));
  EXPECT_EQ(first["t"], 20);

  uart(view, 30, 3, "tx", "mas");
  auto second = view.update_after(cursors);
  EXPECT_EQ(second["console"], "mas");  // only what came after the cursor
  EXPECT_TRUE(second["traffic"]["0/rx"]["bytes"].empty());
  EXPECT_EQ(second["traffic"]["0/rx"]["total"], 3);
}

TEST(LiveView, HeatMapAveragesReadingsPerCellAtTheRobotsPosition) {
  sim::LiveView view(nullptr);
  view.record(1, "pose", "\"x\":1.1,\"y\":2.1,\"heading_deg\":0");
  view.record(2, "rssi", "\"x\":1.1,\"y\":2.1,\"dbm\":-60");
  view.record(3, "rssi", "\"dbm\":-40");  // no position of its own: where the robot last stood
  view.record(4, "pose", "\"x\":3.0,\"y\":2.1,\"heading_deg\":0");
  view.record(5, "rssi", "\"x\":3.0,\"y\":2.1,\"dbm\":-70");
  sim::LiveView::Cursors cursors;
  auto u = view.update_after(cursors);
  ASSERT_EQ(u["heat"].size(), 2u);
  // cells of 0.25 m: (1.1, 2.1) -> (4, 8); (3.0, 2.1) -> (12, 8)
  EXPECT_EQ(u["heat"][0], nlohmann::json::array({4, 8, -50.0, 2}));
  EXPECT_EQ(u["heat"][1], nlohmann::json::array({12, 8, -70.0, 1}));
  EXPECT_EQ(u["trail"].size(), 2u);
  EXPECT_EQ(u["rssi"], -70.0);
}

TEST(LiveView, ListsMotorCommandsHttpExchangesAndReadingsButNotOtherRecords) {
  sim::LiveView view(nullptr);
  view.record(1, "motor", "\"motor\":1,\"dir\":\"f\",\"speed\":9");
  view.record(2, "wifly_http", "\"request\":\"GET /Telvora/feed/index.php\",\"status\":200");
  view.record(3, "task", "\"name\":\"Status\",\"state\":\"running\"");
  view.record(4, "rssi", "\"x\":1,\"y\":1,\"dbm\":-55");
  sim::LiveView::Cursors cursors;
  const auto events = view.update_after(cursors)["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["ev"], "motor");
  EXPECT_EQ(events[1]["ev"], "wifly_http");
  EXPECT_EQ(events[1]["status"], 200);
  EXPECT_EQ(events[2]["ev"], "rssi");
}

TEST(LiveView, ASecondPageOnTheSamePortFailsToStart) {
  sim::LiveView first(nullptr), second(nullptr);
  std::string error;
  ASSERT_TRUE(first.serve("127.0.0.1", 0, error)) << error;
  EXPECT_FALSE(second.serve("127.0.0.1", first.port(), error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos);
}

TEST(LiveView, PassesEveryRecordOnToTheTraceFile) {
  struct Counting : sim::TraceSink {
    int n = 0;
    void record(sim::Nanos, std::string_view, std::string_view) override { ++n; }
  } file;
  sim::LiveView view(&file);
  uart(view, 1, 1, "tx", "1f9\r");
  view.record(2, "task", "\"name\":\"Status\"");
  EXPECT_EQ(file.n, 5);
}

TEST(LiveView, ServesThePageAndAStreamOnLoopback) {
  sim::LiveView view(nullptr);
  view.set_world({{"walls", {{0, 0, 5, 0}}}, {"access_points", {{{"x", 1}, {"y", 1}}}}});
  std::string error;
  ASSERT_TRUE(view.serve("127.0.0.1", 0, error)) << error;
  const int port = view.port();
  uart(view, 5, 3, "tx", "ARRANQUE");

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<canvas id=\"room\""), std::string::npos);

  std::string stream;
  auto res = client.Get("/api/events", [&](const char* data, std::size_t n) {
    stream.append(data, n);
    return stream.find("\n\n") == std::string::npos;  // stop after the first event
  });
  ASSERT_EQ(stream.rfind("data: ", 0), 0u) << stream;
  auto event = nlohmann::json::parse(stream.substr(6, stream.find("\n\n") - 6));
  EXPECT_EQ(event["console"], "ARRANQUE");
  EXPECT_EQ(event["world"]["walls"][0][2], 5);
  view.stop();
}

}  // namespace
