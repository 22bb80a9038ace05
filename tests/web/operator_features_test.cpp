// What the operator's page relies on: the emergency stop jumps the queue, the history of
// what the robot received (and confirmed by its status report), the robot's coverage
// search as the reports show it, a reading of 0 kept as "no reading", and a fleet of
// robots told apart by their source address.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "firmware_parse.h"
#include "http_probe.h"
#include "protocol/report_targets.h"
#include "robot_cadence.h"
#include "rover_service.h"

namespace rover::web {
namespace {

using nlohmann::json;
using test::raw_exchange_from;

httplib::Client client(int port) {
  httplib::Client c{"127.0.0.1", port};
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  return c;
}

// One robot's module at a loopback source address.
struct Robot {
  int port;
  std::string address = "127.0.0.1";
  std::optional<int> fetch() const {
    return test::firmware_command_code(
        test::module_capture(raw_exchange_from(address, port, test::module_request(protocol::command_page_target()))));
  }
  int report(const std::string& path_and_query) const {
    return test::split_answer(raw_exchange_from(address, port, test::module_request(path_and_query))).status;
  }
  int status(int code) const { return report(protocol::status_report_target(code)); }
  int rssi(int value) const { return report(protocol::rssi_report_target(value)); }
};

TEST(EmergencyStop, ClearsThePendingCommandsAndIsDeliveredNext) {
  test::TestServer server;
  auto c = client(server.port());
  for (int code : {1, 1, 2}) ASSERT_EQ(c.Post("/api/commands", json{{"code", code}}.dump(), "application/json")->status, 201);
  test::EventStreamReader stream{server.port()};
  ASSERT_TRUE(stream.wait_for("event: hello"));
  auto res = c.Post("/api/stop", "{}", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  json stop = json::parse(res->body);
  EXPECT_EQ(stop["code"], 0);
  EXPECT_EQ(stop["emergency"], true);
  EXPECT_EQ(stop["cleared"], 3);
  EXPECT_TRUE(stream.wait_for("\"emergency_stop\"")) << stream.received();
  // A command pressed after the stop waits behind it.
  ASSERT_EQ(c.Post("/api/commands", R"({"code":3})", "application/json")->status, 201);
  Robot robot{server.port()};
  EXPECT_EQ(robot.fetch(), 0);
  EXPECT_EQ(robot.fetch(), 3);
  EXPECT_EQ(robot.fetch(), std::nullopt);
  server.app().store().flush();
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM commands WHERE cleared_at IS NOT NULL"), 3);
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM commands WHERE emergency = 1 AND "
                                                  "delivered_at IS NOT NULL"),
            1);
  // Like every write it needs a JSON body, so no other site's page can send it.
  EXPECT_EQ(c.Post("/api/stop", "", "text/plain")->status, 415);
}

TEST(History, ShowsWhatTheRobotReceivedWhenAndThatItCarriedItOut) {
  std::atomic<std::int64_t> now{1'700'000'000'000};
  test::TestServer server{{}, [&now] { return now.load(); }};
  auto c = client(server.port());
  c.Post("/api/commands", R"({"code":1})", "application/json");
  c.Post("/api/commands", R"({"code":4})", "application/json");
  Robot robot{server.port()};
  now += 5'000;
  EXPECT_EQ(robot.fetch(), 1);
  now += 4'000;
  EXPECT_EQ(robot.status(1), 200);  // the motion done
  now += 13'000;
  EXPECT_EQ(robot.fetch(), 4);
  EXPECT_EQ(robot.status(2), 200);  // not what it was sent: no confirmation
  json history = json::parse(c.Get("/api/history")->body);
  ASSERT_EQ(history["delivered"].size(), 2u);
  const json& first = history["delivered"][0];
  EXPECT_EQ(first["code"], 1);
  EXPECT_EQ(first["queued_at"], 1'700'000'000'000);
  EXPECT_EQ(first["delivered_at"], 1'700'000'005'000);
  EXPECT_EQ(first["delivered_to"], "127.0.0.1");
  EXPECT_EQ(first["confirmed_at"], 1'700'000'009'000);
  EXPECT_EQ(history["delivered"][1]["code"], 4);
  EXPECT_TRUE(history["delivered"][1]["confirmed_at"].is_null());
  // The state carries the same, and so does a restart.
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["delivered"], history["delivered"]);
}

TEST(CoverageSearch, APoorReadingStartsItAndTheNextReadingEndsIt) {
  std::atomic<std::int64_t> now{1'700'000'000'000};
  test::TestServer server{{}, [&now] { return now.load(); }};
  auto c = client(server.port());
  Robot robot{server.port()};
  test::EventStreamReader stream{server.port()};
  ASSERT_TRUE(stream.wait_for("event: hello"));
  EXPECT_EQ(robot.rssi(-62), 200);  // "Mala calidad": the firmware reports, then searches
  json state = json::parse(c.Get("/api/state")->body);
  EXPECT_EQ(state["robot"]["search"]["start_value"], -62);
  EXPECT_EQ(state["robot"]["search"]["started_at"], 1'700'000'000'000);
  EXPECT_TRUE(stream.wait_for("event: search"));
  now += 21'000;  // steps and readings the firmware does not report
  EXPECT_EQ(robot.rssi(-45), 200);
  state = json::parse(c.Get("/api/state")->body);
  EXPECT_TRUE(state["robot"]["search"].is_null());
  const json& final_reading = state["last_rssi"];
  EXPECT_EQ(final_reading["value"], -45);
  EXPECT_EQ(final_reading["after_search"]["start_value"], -62);
  EXPECT_EQ(final_reading["after_search"]["duration_ms"], 21'000);
  EXPECT_TRUE(state["rssi_history"][0]["after_search"].is_null());
  ASSERT_EQ(state["searches"].size(), 1u);
  EXPECT_EQ(state["searches"][0]["value"], -45);
  // A good reading with no search before it is a plain reading.
  EXPECT_EQ(robot.rssi(-40), 200);
  EXPECT_TRUE(json::parse(c.Get("/api/state")->body)["last_rssi"]["after_search"].is_null());
  // A fetch in the middle of a search means the firmware started over: no reading ends it.
  EXPECT_EQ(robot.rssi(-70), 200);
  robot.fetch();
  EXPECT_EQ(robot.rssi(-30), 200);
  EXPECT_TRUE(json::parse(c.Get("/api/state")->body)["last_rssi"]["after_search"].is_null());
  server.app().store().flush();
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM reports WHERE search_started_at IS NOT NULL"),
            1);
}

TEST(NoReading, AZeroIsStoredMarkedAndStartsNoSearch) {
  test::TestServer server;
  Robot robot{server.port()};
  EXPECT_EQ(robot.rssi(0), 200);
  json state = json::parse(client(server.port()).Get("/api/state")->body);
  EXPECT_EQ(state["last_rssi"]["value"], 0);
  EXPECT_EQ(state["last_rssi"]["no_reading"], true);
  EXPECT_TRUE(state["robot"]["search"].is_null());
  EXPECT_EQ(robot.rssi(-1), 200);
  EXPECT_EQ(json::parse(client(server.port()).Get("/api/state")->body)["last_rssi"]["no_reading"], false);
  server.app().store().flush();
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM reports WHERE no_reading = 1 AND value = 0"),
            1);
}

TEST(Fleet, EachAddressIsARobotWithItsOwnQueueReportsAndContact) {
  test::TestServer server{[](Config& c) { c.fleet = true; }};
  auto c = client(server.port());
  Robot two{server.port(), "127.0.0.2"}, three{server.port(), "127.0.0.3"};
  EXPECT_EQ(two.fetch(), std::nullopt);
  EXPECT_EQ(three.fetch(), std::nullopt);
  json robots = json::parse(c.Get("/api/robots")->body);
  EXPECT_EQ(robots["fleet"], true);
  ASSERT_EQ(robots["robots"].size(), 2u);
  EXPECT_EQ(robots["robots"][0]["key"], "127.0.0.2");
  EXPECT_EQ(robots["robots"][1]["key"], "127.0.0.3");

  test::EventStreamReader stream{server.port()};
  ASSERT_TRUE(stream.wait_for("event: hello"));
  auto queued = c.Post("/api/commands", R"({"code":2,"robot":"127.0.0.3"})", "application/json");
  ASSERT_EQ(queued->status, 201) << queued->body;
  EXPECT_EQ(json::parse(queued->body)["robot"], "127.0.0.3");
  EXPECT_TRUE(stream.wait_for("\"robot\":\"127.0.0.3\"")) << stream.received();
  EXPECT_EQ(two.fetch(), std::nullopt);
  EXPECT_EQ(three.fetch(), 2);
  EXPECT_EQ(two.rssi(-61), 200);
  EXPECT_EQ(three.rssi(-44), 200);
  EXPECT_EQ(three.status(2), 200);

  json s2 = json::parse(c.Get("/api/state?robot=127.0.0.2")->body);
  json s3 = json::parse(c.Get("/api/state?robot=127.0.0.3")->body);
  EXPECT_EQ(s2["robot_key"], "127.0.0.2");
  EXPECT_EQ(s2["last_rssi"]["value"], -61);
  EXPECT_EQ(s2["robot"]["search"]["start_value"], -61);
  EXPECT_TRUE(s2["last_status"].is_null());
  EXPECT_TRUE(s2["delivered"].empty());
  EXPECT_EQ(s3["last_rssi"]["value"], -44);
  EXPECT_EQ(s3["last_status"]["value"], 2);
  ASSERT_EQ(s3["delivered"].size(), 1u);
  EXPECT_FALSE(s3["delivered"][0]["confirmed_at"].is_null());
  EXPECT_EQ(s3["robot"]["peer"], "127.0.0.3");
  for (const json& r : s3["recent_reports"]) EXPECT_EQ(r["robot"], "127.0.0.3");

  // The emergency stop is for one robot only.
  c.Post("/api/commands", R"({"code":1,"robot":"127.0.0.2"})", "application/json");
  ASSERT_EQ(c.Post("/api/stop", R"({"robot":"127.0.0.3"})", "application/json")->status, 201);
  EXPECT_EQ(two.fetch(), 1);
  EXPECT_EQ(three.fetch(), 0);

  // A fleet's writes name their robot, and only a robot that has been heard from.
  EXPECT_EQ(c.Post("/api/commands", R"({"code":1})", "application/json")->status, 400);
  EXPECT_EQ(c.Post("/api/commands", R"({"code":1,"robot":"127.0.0.9"})", "application/json")->status, 404);
  EXPECT_EQ(c.Post("/api/commands", R"({"code":1,"robot":7})", "application/json")->status, 400);
  EXPECT_EQ(c.Delete("/api/commands?robot=127.0.0.9")->status, 404);
  EXPECT_EQ(c.Get("/api/state?robot=127.0.0.9")->status, 404);
}

TEST(Fleet, WithoutItEveryAddressDrivesTheOneRobot) {
  test::TestServer server;
  auto c = client(server.port());
  c.Post("/api/commands", R"({"code":4})", "application/json");
  Robot two{server.port(), "127.0.0.2"}, three{server.port(), "127.0.0.3"};
  EXPECT_EQ(three.fetch(), 4);
  EXPECT_EQ(two.rssi(-48), 200);
  json state = json::parse(c.Get("/api/state")->body);
  EXPECT_EQ(state["fleet"], false);
  EXPECT_EQ(state["robot_key"], "robot");
  EXPECT_EQ(state["robot"]["peer"], "127.0.0.2");
  EXPECT_EQ(state["last_rssi"]["peer"], "127.0.0.2");
  ASSERT_EQ(state["robots"].size(), 1u);
  EXPECT_EQ(c.Post("/api/commands", R"({"code":1,"robot":"127.0.0.2"})", "application/json")->status, 404);
}

// Two robots on one server without --fleet (two simulators, each on its own address):
// their requests go back and forth between the addresses, which one robot whose address
// changed never does; the page is told which two, until they stop.
TEST(Fleet, WithoutItRequestsGoingBackToAnAddressShowTwoRobots) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses;  // one request each, 20 s apart
    bool two;
  };
  const std::vector<Case> cases{
      {"one address", {"127.0.0.2", "127.0.0.2", "127.0.0.2"}, false},
      {"an address that changed once", {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}, false},
      {"back and forth", {"127.0.0.2", "127.0.0.3", "127.0.0.2"}, true},
  };
  for (const Case& k : cases) {
    std::atomic<std::int64_t> now{1'700'000'000'000};
    test::TestServer server{{}, [&now] { return now.load(); }};
    auto c = client(server.port());
    for (const std::string& address : k.addresses) {
      Robot{server.port(), address}.fetch();
      now += 20'000;
    }
    json robot = json::parse(c.Get("/api/state")->body)["robot"];
    if (!k.two) {
      EXPECT_TRUE(robot["addresses"].is_null()) << k.what << ": " << robot.dump();
      continue;
    }
    ASSERT_TRUE(robot["addresses"].is_object()) << k.what << ": " << robot.dump();
    EXPECT_EQ(robot["addresses"]["peers"], (json{"127.0.0.3", "127.0.0.2"})) << k.what;
    EXPECT_EQ(robot["addresses"]["since"], 1'700'000'000'000 + 2 * 20'000) << k.what;
    // Five minutes without going back: one robot again.
    now += RoverService::alternating_window_ms;
    Robot{server.port(), "127.0.0.2"}.fetch();
    EXPECT_TRUE(json::parse(c.Get("/api/state")->body)["robot"]["addresses"].is_null()) << k.what;
  }
}

TEST(Fleet, ARestartKeepsEachRobotsQueueAndTheModesApart) {
  test::TempDir dir;
  auto db = dir.path() / "fleet.db";
  {
    test::TestServer server{[&](Config& c) {
      c.fleet = true;
      c.database = db;
    }};
    Robot two{server.port(), "127.0.0.2"}, three{server.port(), "127.0.0.3"};
    two.fetch();
    three.fetch();
    client(server.port()).Post("/api/commands", R"({"code":3,"robot":"127.0.0.2"})", "application/json");
  }
  {
    test::TestServer single{[&](Config& c) { c.database = db; }};
    Robot any{single.port(), "127.0.0.2"};
    EXPECT_EQ(any.fetch(), std::nullopt);  // a fleet member's command is not the single robot's
  }
  test::TestServer server{[&](Config& c) {
    c.fleet = true;
    c.database = db;
  }};
  json robots = json::parse(client(server.port()).Get("/api/robots")->body);
  ASSERT_EQ(robots["robots"].size(), 2u);
  EXPECT_EQ(robots["robots"][0]["pending"], 1);
  Robot two{server.port(), "127.0.0.2"}, three{server.port(), "127.0.0.3"};
  EXPECT_EQ(three.fetch(), std::nullopt);
  EXPECT_EQ(two.fetch(), 3);
}

// A delivery the robot's next report does not confirm (the answer left, no motor report
// followed, as with a dropped connection) becomes "sent, not confirmed" instead of waiting
// for ever; one its motor report confirms never does.
TEST(History, ADeliveryTheNextReportsDoNotConfirmIsSentNotConfirmed) {
  struct Case {
    const char* what;
    bool status_follows;  // the robot reports the motion
    bool fetch_next;      // the next request is a fetch, else the RSSI report
    bool confirmed;
  };
  for (const Case& k : {Case{"confirmed by its motor report", true, false, true},
                        Case{"no motor report, then the reading", false, false, false},
                        Case{"no motor report, then the next fetch", false, true, false}}) {
    SCOPED_TRACE(k.what);
    test::TestServer server;
    auto c = client(server.port());
    test::EventStreamReader stream{server.port()};
    ASSERT_TRUE(stream.wait_for("event: hello"));
    ASSERT_EQ(c.Post("/api/commands", R"({"code":1})", "application/json")->status, 201);
    Robot robot{server.port()};
    ASSERT_EQ(robot.fetch(), 1);
    if (k.status_follows) {
      ASSERT_EQ(robot.status(1), 200);
    }
    if (k.fetch_next) {
      robot.fetch();
    } else {
      ASSERT_EQ(robot.rssi(-40), 200);
    }
    json delivered = json::parse(c.Get("/api/history")->body)["delivered"];
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]["confirmed_at"].is_null(), !k.confirmed);
    EXPECT_EQ(delivered[0]["unconfirmed_at"].is_null(), k.confirmed) << delivered.dump();
    if (!k.confirmed) {
      EXPECT_TRUE(stream.wait_for("event: unconfirmed")) << stream.received();
    }
  }
}

// Each queued command says when the robot is expected to fetch it, from the robot's
// measured cadence; none while it searches, since it fetches nothing until the search ends.
TEST(EmergencyStop, QueuedCommandsCarryTheirExpectedFetchFromTheRobotsCadence) {
  std::atomic<std::int64_t> now{1'700'000'000'000};
  test::TestServer server{{}, [&now] { return now.load(); }};
  auto c = client(server.port());
  Robot robot{server.port()};
  // Idle cycles of 20 s, the reading reported 12 s after each fetch.
  for (int i = 0; i < 3; ++i) {
    robot.fetch();
    now += 12'000;
    ASSERT_EQ(robot.rssi(-40), 200);
    now += 8'000;
  }
  robot.fetch();
  const std::int64_t fetched = now.load();
  now += 3'000;
  ASSERT_EQ(c.Post("/api/commands", R"({"code":2})", "application/json")->status, 201);
  auto stop = c.Post("/api/stop", "{}", "application/json");
  ASSERT_EQ(stop->status, 201);
  ASSERT_EQ(c.Post("/api/commands", R"({"code":1})", "application/json")->status, 201);
  json queue = json::parse(c.Get("/api/commands")->body)["queue"];
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0]["emergency"], true);
  EXPECT_EQ(queue[0]["expected_at"], fetched + 20'000);
  const FirmwareTiming firmware;
  // Behind the stop: a stop's cycle later (not measured: the idle cycle, lengthened as the
  // firmware's timing lengthens it).
  EXPECT_EQ(queue[1]["expected_at"], fetched + 20'000 + 20'000 * firmware.command_cycle_ms[0] / firmware.idle_cycle_ms);
  EXPECT_GT(queue[0]["overdue_at"].get<std::int64_t>(), queue[0]["expected_at"].get<std::int64_t>());
  // The reading comes in: the fetch follows it by the measured 8 s.
  now += 9'000;
  ASSERT_EQ(robot.rssi(-40), 200);
  queue = json::parse(c.Get("/api/commands")->body)["queue"];
  EXPECT_EQ(queue[0]["expected_at"], now.load() + 8'000);
  // A poor reading: the search fetches nothing until it ends.
  ASSERT_EQ(robot.rssi(-60), 200);
  queue = json::parse(c.Get("/api/commands")->body)["queue"];
  EXPECT_TRUE(queue[0]["expected_at"].is_null());
  EXPECT_EQ(queue[0]["waits_for_search"], true);
  now += 100'000;
  ASSERT_EQ(robot.rssi(-45), 200);  // the search's final reading
  queue = json::parse(c.Get("/api/commands")->body)["queue"];
  EXPECT_EQ(queue[0]["expected_at"], now.load() + 8'000);
  EXPECT_EQ(robot.fetch(), 0);
}

// A robot's history over a time range, through the API and as CSV: its reports and its
// commands with their delivery and confirmation, nothing outside the range.
TEST(History, ARangeOfReportsAndCommandsAsJsonAndCsv) {
  std::atomic<std::int64_t> now{1'800'000'000'000};
  const std::int64_t t0 = now.load();
  test::TestServer server{{}, [&now] { return now.load(); }};
  auto c = client(server.port());
  Robot robot{server.port()};
  ASSERT_EQ(c.Post("/api/commands", R"({"code":1})", "application/json")->status, 201);
  ASSERT_EQ(robot.fetch(), 1);
  ASSERT_EQ(robot.status(1), 200);
  now = t0 + 100'000;
  ASSERT_EQ(c.Post("/api/commands", R"({"code":2})", "application/json")->status, 201);
  ASSERT_EQ(robot.fetch(), 2);
  ASSERT_EQ(robot.rssi(-47), 200);  // no motor report: sent, not confirmed
  now = t0 + 200'000;
  ASSERT_EQ(robot.rssi(-44), 200);
  const std::string range = "from=" + std::to_string(t0 + 50'000) + "&to=" + std::to_string(t0 + 150'000);
  json h = json::parse(c.Get("/api/history?" + range)->body);
  ASSERT_EQ(h["commands"].size(), 1u) << h.dump();
  EXPECT_EQ(h["commands"][0]["code"], 2);
  EXPECT_EQ(h["commands"][0]["confirmation"], "sent, not confirmed");
  ASSERT_EQ(h["reports"].size(), 1u);
  EXPECT_EQ(h["reports"][0]["value"], -47);
  auto csv = c.Get("/api/history.csv?" + range);
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
  EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  std::istringstream lines{csv->body};
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u) << csv->body;
  EXPECT_EQ(rows[0].rfind("record,id,robot,time,kind,value", 0), 0u);
  EXPECT_NE(rows[1].find("report,"), std::string::npos);
  EXPECT_NE(rows[1].find(",rssi,-47,"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2].rfind("command,", 0), 0u);
  EXPECT_NE(rows[2].find(",right,2,"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find(",\"sent, not confirmed\","), std::string::npos) << rows[2];
  // The whole history: both commands, the first confirmed.
  json all = json::parse(c.Get("/api/history?from=0")->body);
  ASSERT_EQ(all["commands"].size(), 2u);
  EXPECT_EQ(all["commands"][0]["confirmation"], "confirmed");
  for (const char* bad : {"from=x", "from=-1", "from=5&to=5", "to=1.5"}) {
    EXPECT_EQ(c.Get(std::string{"/api/history.csv?"} + bad)->status, 400) << bad;
  }
}

}  // namespace
}  // namespace rover::web
