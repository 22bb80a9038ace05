// The live event stream: a listener sees reports and queue changes as they happen, and
// the stream ends when the server stops.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "event_hub.h"
#include "http_probe.h"
#include "protocol/command_page.h"
#include "protocol/report_targets.h"
#include "service_calls.h"

namespace rover::web {
namespace {

TEST(EventStream, ListenerSeesANewReportAndQueueChanges) {
  test::TestServer server;
  test::EventStreamReader stream{server.port()};
  ASSERT_TRUE(stream.wait_for("event: hello")) << stream.received();
  EXPECT_NE(stream.received().find("text/event-stream"), std::string::npos);

  test::raw_exchange(server.port(), test::module_request(protocol::rssi_report_target(-62)));
  ASSERT_TRUE(stream.wait_for("\"value\":-62")) << stream.received();
  EXPECT_NE(stream.received().find("event: report"), std::string::npos);
  EXPECT_NE(stream.received().find("\"kind\":\"rssi\""), std::string::npos);

  test::queue_command(server.app().service(), 1);
  ASSERT_TRUE(stream.wait_for("event: queue")) << stream.received();
  test::raw_exchange(server.port(), test::module_request(protocol::command_page_target()));
  ASSERT_TRUE(stream.wait_for("\"delivered\"")) << stream.received();
}

TEST(EventStream, EventsCarryIncreasingIds) {
  test::TestServer server;
  test::EventStreamReader stream{server.port()};
  ASSERT_TRUE(stream.wait_for("event: hello"));
  for (int code : {1, 2}) test::queue_command(server.app().service(), code);
  ASSERT_TRUE(stream.wait_for("\"code\":2"));
  const std::string& text = stream.received();
  auto first = text.find("id: ");
  auto second = text.find("id: ", first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(std::stoi(text.substr(first + 4)), std::stoi(text.substr(second + 4)));
}

TEST(EventStream, OpenStreamDoesNotHoldUpShutdown) {
  auto server = std::make_unique<test::TestServer>();
  test::EventStreamReader stream{server->port()};
  ASSERT_TRUE(stream.wait_for("event: hello"));
  auto started = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace rover::web

namespace rover::web {
namespace {

using namespace std::chrono_literals;

TEST(EventStream, OpenStreamsAreBoundedByTheirCapAndHoldNoThread) {
  // One I/O thread and more streams than threads: streams hold none.
  test::TestServer server{[](Config& config) {
    config.threads = 1;
    config.max_streams = 3;
  }};
  std::vector<std::unique_ptr<test::EventStreamReader>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<test::EventStreamReader>(server.port()));
    ASSERT_TRUE(streams.back()->wait_for("event: hello")) << i;
  }
  auto over = test::split_answer(test::raw_exchange(server.port(), "GET /api/events HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(over.status, 503);
  test::queue_command(server.app().service(), 4);
  std::string raw = test::raw_exchange(server.port(), test::module_request(protocol::command_page_target()));
  EXPECT_NE(raw.find(protocol::command_page_body(4)), std::string::npos) << raw;
  for (auto& stream : streams) EXPECT_TRUE(stream->wait_for("\"delivered\"")) << stream->received();
  // A viewer that leaves frees its place as soon as the server sees it go.
  streams.pop_back();
  bool admitted = false;
  for (auto until = std::chrono::steady_clock::now() + 2s; !admitted && std::chrono::steady_clock::now() < until;) {
    test::EventStreamReader again{server.port()};
    admitted = again.wait_for("event: hello", 1s);
  }
  EXPECT_TRUE(admitted);
}

TEST(EventHubLog, ListenerTooFarBehindIsToldToReload) {
  EventHub hub{4};
  for (int i = 0; i < 10; ++i) hub.publish("report", "{}");
  std::vector<Event> events;
  EXPECT_EQ(hub.wait_after(0, std::chrono::milliseconds(0), events), EventHub::Wait::lagged);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(hub.wait_after(7, std::chrono::milliseconds(0), events), EventHub::Wait::events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.front().seq, 8u);
  EXPECT_EQ(hub.wait_after(10, std::chrono::milliseconds(0), events), EventHub::Wait::timeout);
  hub.close();
  EXPECT_EQ(hub.wait_after(10, std::chrono::milliseconds(1000), events), EventHub::Wait::closed);
}

// A fleet's robots make thousands of events a second, nearly all about robots no page has
// open: a listener of one robot must not fall behind (and reload) for them, and nobody
// pays for building them.
TEST(EventHubLog, EventsOfRobotsNobodyFollowsAreNeitherBuiltNorKept) {
  EventHub hub{4};
  int built = 0;
  auto data = [&] {
    ++built;
    return std::string{"{}"};
  };
  const std::uint64_t start = hub.listen("10.0.0.1");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hub.publish_followed("heard", "10.0.0.2", data), 0u);
  EXPECT_EQ(built, 0);
  const std::uint64_t mine = hub.publish_followed("heard", "10.0.0.1", data);
  hub.publish("storage", "{}");  // every listener's
  std::vector<Event> events;
  ASSERT_EQ(hub.wait_after(start, std::chrono::milliseconds(0), events), EventHub::Wait::events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, mine);
  EXPECT_EQ(events[0].robot, "10.0.0.1");
  EXPECT_EQ(events[1].type, "storage");

  // A listener of every robot gets them all; once it and the robot's listener are gone,
  // the robot's events stop again.
  hub.listen("");
  EXPECT_NE(hub.publish_followed("heard", "10.0.0.2", data), 0u);
  hub.unlisten("");
  EXPECT_EQ(hub.publish_followed("heard", "10.0.0.2", data), 0u);
  hub.listen("10.0.0.1");  // a second page on the same robot
  hub.unlisten("10.0.0.1");
  EXPECT_NE(hub.publish_followed("heard", "10.0.0.1", data), 0u);
  hub.unlisten("10.0.0.1");
  EXPECT_EQ(hub.publish_followed("heard", "10.0.0.1", data), 0u);
  EXPECT_EQ(built, 3);
}

}  // namespace
}  // namespace rover::web

namespace rover::web {
namespace {

using namespace std::chrono_literals;

TEST(EventStream, ViewersWithoutTheTokenCannotLockTheOperatorOut) {
  test::TestServer server{[](Config& c) { c.token = "s3cret"; }};
  // 64 plain streams, four from each of 16 addresses: the pool without the token is full.
  std::vector<std::unique_ptr<test::EventStreamReader>> crowd;
  for (int i = 0; i < 64; ++i) {
    crowd.push_back(std::make_unique<test::EventStreamReader>(server.port(), "127.0.0." + std::to_string(2 + i / 4), ""));
    EXPECT_TRUE(crowd.back()->wait_for("event: hello", 2s)) << i << ": " << crowd.back()->received();
  }
  // A fifth from one address, and one more from a new address, are refused.
  test::EventStreamReader fifth{server.port(), "127.0.0.2", ""};
  EXPECT_TRUE(fifth.wait_for(" 503 ", 2s)) << fifth.received();
  test::EventStreamReader newcomer{server.port(), "127.0.0.99", ""};
  EXPECT_TRUE(newcomer.wait_for(" 503 ", 2s)) << newcomer.received();
  // The operator's streams, with the token as a header or in the query, have places of
  // their own.
  test::EventStreamReader operator_stream{server.port(), "127.0.0.2", "Authorization: Bearer s3cret\r\n"};
  EXPECT_TRUE(operator_stream.wait_for("event: hello", 2s)) << operator_stream.received();
  test::EventStreamReader page_stream{server.port(), "127.0.0.2", "", "/api/events?token=s3cret"};
  EXPECT_TRUE(page_stream.wait_for("event: hello", 2s)) << page_stream.received();
  // A wrong token is no token.
  test::EventStreamReader wrong{server.port(), "127.0.0.2", "", "/api/events?token=guess"};
  EXPECT_TRUE(wrong.wait_for(" 503 ", 2s)) << wrong.received();
}

TEST(EventStream, ReadsCanBeMadeToNeedTheToken) {
  test::TestServer server{[](Config& c) {
    c.token = "s3cret";
    c.reads_need_token = true;
  }};
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  for (const char* path : {"/api/state", "/api/robots", "/api/commands", "/api/telemetry", "/api/history"}) {
    auto plain = test::split_answer(test::raw_exchange(server.port(), std::string{"GET "} + path + " HTTP/1.1\r\n" +
                                                                          host + "\r\n"));
    EXPECT_EQ(plain.status, 401) << path;
    auto with = test::split_answer(test::raw_exchange(
        server.port(), std::string{"GET "} + path + " HTTP/1.1\r\n" + host + "Authorization: Bearer s3cret\r\n\r\n"));
    EXPECT_EQ(with.status, 200) << path << " " << with.body;
  }
  test::EventStreamReader plain{server.port()};
  EXPECT_TRUE(plain.wait_for(" 401 ", 2s)) << plain.received();
  test::EventStreamReader page{server.port(), "", "", "/api/events?token=s3cret"};
  EXPECT_TRUE(page.wait_for("event: hello", 2s)) << page.received();
  // The robot's paths are not the API: they need no token.
  EXPECT_EQ(test::split_answer(test::raw_exchange(server.port(), test::module_request(protocol::command_page_target())))
                .status,
            200);
}

}  // namespace
}  // namespace rover::web
