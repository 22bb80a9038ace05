// The live page's model: what it shows from the trace, and its stream over real HTTP.
#include "sim/live_view/live_view.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>
#include "protocol/report_targets.h"

namespace {

// Records the text one byte at a time, all at the same time t. The body is the record's JSON
// members without the braces around them. The cast to unsigned char keeps bytes above 127 from
// being written as negative numbers.
void uart(sim::LiveView& v, sim::Nanos t, int port, const char* dir, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    v.record(t, "uart",
             "\"port\":" + std::to_string(port) + ",\"dir\":\"" + dir + "\",\"byte\":" + std::to_string(byte));
  }
}

// Bytes sent on port 3 appear as console text, while port 0's received bytes appear as numbers
// under the key "0/rx".
TEST(LiveView, ConsoleAndLinesComeIncrementallyAfterEachCursor) {
  sim::LiveView view(nullptr);
  uart(view, 10, 3, "tx", "Hola\r\n");
  uart(view, 20, 0, "rx", "CMD");
  sim::LiveView::Cursors cursors;
  // The call moves the cursors past what it returns. Passing the same cursors again therefore
  // gives only what was recorded in between; a page with fresh cursors starts from the beginning.
  auto first = view.update_after(cursors);
  EXPECT_EQ(first["console"], "Hola\r\n");
  EXPECT_EQ(first["traffic"]["0/rx"]["bytes"], nlohmann::json::array({'C', 'M', 'D'}));
  EXPECT_EQ(first["t"], 20);

  uart(view, 30, 3, "tx", "mas");
  auto second = view.update_after(cursors);
  EXPECT_EQ(second["console"], "mas");  // only what came after the cursor
  // A line with nothing new still has its entry: the list of bytes is empty, but the total stays
  // at the three bytes seen since the start.
  EXPECT_TRUE(second["traffic"]["0/rx"]["bytes"].empty());
  EXPECT_EQ(second["traffic"]["0/rx"]["total"], 3);
}

// Both a reading with its own position and one without must reach the right cell. The pose at time
// 4 comes after the second reading, so that reading still belongs to the first place.
TEST(LiveView, HeatMapAveragesReadingsPerCellAtTheRobotsPosition) {
  sim::LiveView view(nullptr);
  view.record(1, "pose", "\"x\":1.1,\"y\":2.1,\"heading_deg\":0");
  view.record(2, "rssi", "\"x\":1.1,\"y\":2.1,\"dbm\":-60");
  view.record(3, "rssi", "\"dbm\":-40");  // no position of its own: where the robot last stood
  view.record(4, "pose", "\"x\":3.0,\"y\":2.1,\"heading_deg\":0");
  view.record(5, "rssi", "\"x\":3.0,\"y\":2.1,\"dbm\":-70");
  sim::LiveView::Cursors cursors;
  auto u = view.update_after(cursors);
  // Three readings make two cells. An entry holds the cell's column and row, the mean in dBm and
  // the number of readings: the first is (-60 + -40) / 2 = -50 over 2.
  ASSERT_EQ(u["heat"].size(), 2u);
  // cells of 0.25 m: (1.1, 2.1) -> (4, 8); (3.0, 2.1) -> (12, 8)
  EXPECT_EQ(u["heat"][0], nlohmann::json::array({4, 8, -50.0, 2}));
  EXPECT_EQ(u["heat"][1], nlohmann::json::array({12, 8, -70.0, 1}));
  // The trail has one point for each of the two pose records; the three readings add none.
  EXPECT_EQ(u["trail"].size(), 2u);
  // The current signal is the latest reading, not a mean.
  EXPECT_EQ(u["rssi"], -70.0);
}

// The task record is the one of the four that must be left out; the other three keep the order in
// which they were recorded.
TEST(LiveView, ListsMotorCommandsHttpExchangesAndReadingsButNotOtherRecords) {
  sim::LiveView view(nullptr);
  view.record(1, "motor", "\"motor\":1,\"dir\":\"f\",\"speed\":9");
  view.record(2, "wifly_http", "\"request\":\"GET " + protocol::command_page_target() + "\",\"status\":200");
  view.record(3, "task", "\"name\":\"Status\",\"state\":\"running\"");
  view.record(4, "rssi", "\"x\":1,\"y\":1,\"dbm\":-55");
  sim::LiveView::Cursors cursors;
  const auto events = view.update_after(cursors)["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["ev"], "motor");
  EXPECT_EQ(events[1]["ev"], "wifly_http");
  // The record's own members stand beside "ev" in the event, not in an object below it.
  EXPECT_EQ(events[1]["status"], 200);
  EXPECT_EQ(events[2]["ev"], "rssi");
}

// Port 0 lets the system pick a free port, which port() then gives, so the test depends on no
// fixed number. The second view must report the port as taken through error and a false result.
TEST(LiveView, ASecondPageOnTheSamePortFailsToStart) {
  sim::LiveView first(nullptr), second(nullptr);
  std::string error;
  ASSERT_TRUE(first.serve("127.0.0.1", 0, error)) << error;
  EXPECT_FALSE(second.serve("127.0.0.1", first.port(), error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos);
}

TEST(LiveView, PassesEveryRecordOnToTheTraceFile) {
  // Stands in for the trace file and only counts. It is declared before the view that holds its
  // address, so it is destroyed after it.
  struct Counting : sim::TraceSink {
    int n = 0;
    void record(sim::Nanos, std::string_view, std::string_view) override { ++n; }
  } file;
  sim::LiveView view(&file);
  uart(view, 1, 1, "tx", "1f9\r");
  view.record(2, "task", "\"name\":\"Status\"");
  // Four bytes of "1f9\r" and one task record make five. The task record counts although the page
  // does not list such records as events.
  EXPECT_EQ(file.n, 5);
}

// The world and the console text are set before any client connects, so the stream's first event
// has to carry what is already there and not just later changes.
TEST(LiveView, ServesThePageAndAStreamOnLoopback) {
  sim::LiveView view(nullptr);
  view.set_world({{"walls", {{0, 0, 5, 0}}}, {"access_points", {{{"x", 1}, {"y", 1}}}}});
  std::string error;
  ASSERT_TRUE(view.serve("127.0.0.1", 0, error)) << error;
  const int port = view.port();
  uart(view, 5, 3, "tx", "ARRANQUE");

  httplib::Client client("127.0.0.1", port);
  // The event stream does not end by itself. The limit of five seconds keeps a server that sends
  // nothing from blocking the test.
  client.set_read_timeout(5, 0);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<canvas id=\"room\""), std::string::npos);

  std::string stream;
  // Data may arrive in pieces of any size, so they are gathered until the blank line that ends an
  // event. Returning false makes httplib cancel the request, which leaves res as an error; the
  // test therefore judges the gathered text and not res.
  auto res = client.Get("/api/events", [&](const char* data, std::size_t n) {
    stream.append(data, n);
    return stream.find("\n\n") == std::string::npos;  // stop after the first event
  });
  // An rfind that may only match at position 0 is a test for the prefix. It has to hold before the
  // next line cuts off those six characters and parses the rest up to the blank line.
  ASSERT_EQ(stream.rfind("data: ", 0), 0u) << stream;
  auto event = nlohmann::json::parse(stream.substr(6, stream.find("\n\n") - 6));
  EXPECT_EQ(event["console"], "ARRANQUE");
  EXPECT_EQ(event["world"]["walls"][0][2], 5);
  view.stop();
}


// One request to the control address and the status it must get. The type comes last and has a
// default, so only the case that posts a form names it.
struct ControlCase {
  const char* name;
  std::string origin;  // empty: none sent
  std::string host;    // empty: the page's own
  std::string body;
  int status;
  std::string type = "application/json";
};

TEST(LiveView, TakesControlsOnlyFromThePageAndOnlyApplicableOnes) {
  sim::LiveView view(nullptr);
  // Names in fault controls are checked against this list: "server-silent" is accepted, "no-such"
  // gets 400.
  view.set_faults(nlohmann::json::array({{{"name", "server-silent"}, {"description", "x"}, {"on", false}}}));
  std::string error;
  ASSERT_TRUE(view.serve("127.0.0.1", 0, error)) << error;
  const std::string own = "127.0.0.1:" + std::to_string(view.port());
  const std::string fault = R"({"what":"fault","name":"server-silent","on":true})";
  // The cases refused with 403 send a body that gets 202 from the page itself, so only Origin or
  // Host can be the reason. In the case of the name resolving to loopback the two headers agree
  // with each other, which shows that comparing them with one another is not enough.
  const std::vector<ControlCase> cases = {
      {"no Origin", "", "", fault, 403},
      {"another site", "http://attacker.example", "", fault, 403},
      {"another port", "http://127.0.0.1:1", "", fault, 403},
      {"a name resolving to loopback", "http://rebind.example:" + std::to_string(view.port()),
       "rebind.example:" + std::to_string(view.port()), fault, 403},
      {"not JSON", "http://" + own, "", "what=fault", 400},
      {"an unknown fault", "http://" + own, "", R"({"what":"fault","name":"no-such","on":true})", 400},
      {"a fault without on", "http://" + own, "", R"({"what":"fault","name":"server-silent"})", 400},
      {"an RSSI out of range", "http://" + own, "", R"({"what":"rssi","dbm":12})", 400},
      {"a position without y", "http://" + own, "", R"({"what":"position","x":1})", 400},
      {"an unknown control", "http://" + own, "", R"({"what":"reboot"})", 400},
      {"a speed that all but stops the run", "http://" + own, "", R"({"what":"speed","factor":1e-6})", 400},
      {"a control as a form", "http://" + own, "", "what=pause", 415, "application/x-www-form-urlencoded"},
      {"a fault", "http://" + own, "", fault, 202},
      {"an RSSI", "http://" + own, "", R"({"what":"rssi","dbm":-71})", 202},
      {"a position", "http://" + own, "", R"({"what":"position","x":2.5,"y":1,"heading_deg":90})", 202},
      {"pause", "http://" + own, "", R"({"what":"pause"})", 202},
      {"a speed", "http://" + own, "", R"({"what":"speed","factor":4})", 202},
  };
  httplib::Client client("127.0.0.1", view.port());
  client.set_read_timeout(5, 0);
  for (const auto& c : cases) {
    httplib::Headers headers;
    // An empty field leaves the header out altogether. httplib then fills in Host from the address
    // it connects to, but adds no Origin.
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (!c.host.empty()) headers.emplace("Host", c.host);
    auto res = client.Post("/api/control", headers, c.body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  // Only the bench's controls wait for the run, in the order they came; pacing is at once.
  const auto taken = view.take_controls();
  // Five of the requests got 202, but only the fault, the reading and the position are queued
  // here. Had a refused one slipped in, such as the reading of 12 dBm, the count would be higher.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0]["what"], "fault");
  EXPECT_EQ(taken[1]["dbm"], -71);
  EXPECT_EQ(taken[2]["x"], 2.5);
  // Taking the controls empties the queue, so none is applied twice.
  EXPECT_TRUE(view.take_controls().empty());
  EXPECT_TRUE(view.paused());
  EXPECT_EQ(view.requested_speed(), 4);
  view.stop();
}

// The page shows the run paused, and its time, once the run stands (hold), not when the
// page asked: until its next instant the run goes on, and the time shown with it.
TEST(LiveView, ShowsThePauseOnceTheRunHolds) {
  sim::LiveView view(nullptr);
  std::string error;
  ASSERT_TRUE(view.serve("127.0.0.1", 0, error)) << error;
  const std::string own = "http://127.0.0.1:" + std::to_string(view.port());
  httplib::Client client("127.0.0.1", view.port());
  client.set_read_timeout(5, 0);
  // The Origin header is needed: without it the request would get 403 and no pause would be asked
  // for.
  const auto res =
      client.Post("/api/control", httplib::Headers{{"Origin", own}}, R"({"what":"pause"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
  // paused() tells what the page asked for and changes with the request. The "paused" in an update
  // tells what the run has done, and changes only with hold and release.
  EXPECT_TRUE(view.paused());
  sim::LiveView::Cursors cursors;
  view.record(10, "irq", "\"n\":15");
  EXPECT_EQ(view.update_after(cursors)["paused"], false) << "the run has not taken the pause yet";
  view.record(25, "irq", "\"n\":15");
  // The run stops at 30, later than its last record at 25, so the time shown must come from hold
  // and not from the trace.
  view.hold(30);
  auto u = view.update_after(cursors);
  EXPECT_EQ(u["paused"], true);
  EXPECT_EQ(u["t"], 30);
  // No control to resume was posted: release alone ends the pause that the page shows.
  view.release();
  EXPECT_EQ(view.update_after(cursors)["paused"], false);
  view.stop();
}

// The two faults start in opposite states and both are switched, so a starting value left in place
// would show in either direction.
TEST(LiveView, ShowsTheBenchAsTheTracesControlRecordsLeftIt) {
  sim::LiveView view(nullptr);
  view.set_faults(nlohmann::json::array({{{"name", "garbage"}, {"on", false}}, {{"name", "silent"}, {"on", true}}}));
  view.record(10, "control", R"("what":"fault","name":"garbage","on":true)");
  view.record(20, "control", R"("what":"fault","name":"silent","on":false)");
  view.record(30, "control", R"("what":"rssi","dbm":-66)");
  sim::LiveView::Cursors cursors;
  auto u = view.update_after(cursors);
  EXPECT_EQ(u["faults"][0]["on"], true);
  EXPECT_EQ(u["faults"][1]["on"], false);
  // An override is a number while it is in force and null once it is lifted, which the record at
  // time 40 does.
  EXPECT_EQ(u["rssi_override"], -66);
  // The control records also appear among the events, besides changing the state shown.
  ASSERT_EQ(u["events"].size(), 3u);
  EXPECT_EQ(u["events"][2]["ev"], "control");
  view.record(40, "control", R"("what":"rssi","dbm":null)");
  EXPECT_TRUE(view.update_after(cursors)["rssi_override"].is_null());
}

}  // namespace
