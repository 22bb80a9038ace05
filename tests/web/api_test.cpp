// The operator's JSON API: commands in and out of the queue, validation, the token
// rule, the robot's connection state and the telemetry value.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "api_routes.h"
#include "firmware_parse.h"
#include "http_probe.h"
#include "protocol/command_code.h"
#include "protocol/report_targets.h"
#include "robot_cadence.h"
#include "service_calls.h"

namespace rover::web {
namespace {

using nlohmann::json;

// The five-second limits turn a server that hangs into a failed request, which tests as a false
// result, instead of a test run that stops here.
httplib::Client client(int port) {
  httplib::Client c{"127.0.0.1", port};
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  return c;
}

// Goes the robot's way: a raw request, cut down to what the module captures, then read by the
// firmware's parsing. A fetch takes the command off the queue, so calling this twice gives two
// different answers; nullopt means no command was found in the page.
std::optional<int> fetch_code(int port) {
  return test::firmware_command_code(
      test::module_capture(test::raw_exchange(port, test::module_request(protocol::command_page_target()))));
}

// The codes are out of numeric order, so a queue sorted by code would fail, and 0 is among them
// because it is a valid command and not a missing one.
TEST(Api, PostedCommandsQueueInOrderAndReachTheRobot) {
  test::TestServer server;
  auto c = client(server.port());
  for (int code : {4, 0, 2}) {
    auto res = c.Post("/api/commands", json{{"code", code}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(json::parse(res->body)["code"], code);
  }
  auto state = json::parse(c.Get("/api/state")->body);
  ASSERT_EQ(state["queue"].size(), 3u);
  EXPECT_EQ(state["queue"][0]["code"], 4);
  EXPECT_EQ(state["queue"][2]["code"], 2);
  // The fetch takes the oldest entry, 4, which leaves 0 and 2 for the count below.
  EXPECT_EQ(fetch_code(server.port()), 4);
  EXPECT_EQ(json::parse(c.Get("/api/commands")->body)["queue"].size(), 2u);
}

// What the page takes its codes from: each word's code, queued as the robot fetches it.
TEST(Api, TheCommandCodesListedAreTheOnesTheRobotFetches) {
  test::TestServer server;
  auto c = client(server.port());
  auto res = c.Get("/api/command-codes");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json listed = json::parse(res->body)["commands"];
  ASSERT_EQ(listed.size(), protocol::kCommandCodes.size()) << res->body;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const protocol::CommandCode expected = protocol::kCommandCodes[i];
    EXPECT_EQ(listed[i]["name"], protocol::command_name(expected)) << res->body;
    const int code = listed[i]["code"];
    // Each code is fetched before the next is posted, so the queue holds one command at a time and
    // the fetch can only return the one just sent.
    ASSERT_TRUE(c.Post("/api/commands", json{{"code", code}}.dump(), "application/json"));
    EXPECT_EQ(fetch_code(server.port()), static_cast<int>(expected)) << listed[i]["name"];
  }
}

TEST(Api, BadCommandBodiesGet400WithAJsonError) {
  test::TestServer server;
  auto c = client(server.port());
  // 18446744073709551615 is 2^64 - 1, which would turn into -1 or another small number if narrowed
  // before the range check. 1e3 is a whole number in value, but the JSON parser reads it as
  // floating point.
  const char* bodies[] = {R"({"code":5})",   R"({"code":-1})",  R"({"code":"1"})", R"({"code":1.5})",
                          R"({"code":true})", R"({"code":null})", R"({})",         R"([1])",
                          "not json",        "",               R"({"code":18446744073709551615})",
                          R"({"code":1e3})"};
  for (const char* body : bodies) {
    auto res = c.Post("/api/commands", body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    // With exceptions off, a body that is not JSON parses to a discarded value, so the check below
    // fails with the body printed instead of throwing.
    auto error = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(error.is_object() && error.contains("error")) << res->body;
  }
  // The body is valid here, so only the content type can be the cause of the refusal.
  EXPECT_EQ(c.Post("/api/commands", R"({"code":1})", "text/plain")->status, 415);
  EXPECT_TRUE(json::parse(c.Get("/api/state")->body)["queue"].empty());
}

TEST(Api, AFullQueueRefusesMoreCommandsUntilItIsCleared) {
  test::TestServer server;
  auto c = client(server.port());
  for (std::size_t i = 0; i < RoverService::pending_limit; ++i)
    ASSERT_EQ(c.Post("/api/commands", R"({"code":1})", "application/json")->status, 201);
  auto refused = c.Post("/api/commands", R"({"code":4})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  // The message has to name the way out, because a full queue refuses commands until it is cleared
  // or the robot fetches one.
  EXPECT_NE(json::parse(refused->body)["error"].get<std::string>().find("clear it"), std::string::npos);
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["queue"].size(), RoverService::pending_limit);
  c.Delete("/api/commands");
  EXPECT_EQ(c.Post("/api/commands", R"({"code":4})", "application/json")->status, 201);
}

TEST(Api, ClearEmptiesTheQueueForGood) {
  test::TestServer server;
  auto c = client(server.port());
  for (int code : {1, 2}) c.Post("/api/commands", json{{"code", code}}.dump(), "application/json");
  auto res = c.Delete("/api/commands");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["cleared"], 2);
  EXPECT_EQ(fetch_code(server.port()), std::nullopt);
  // The count is read from the database and not through the API, so the store is flushed first.
  // Cleared commands stay as rows with cleared_at set; they are not deleted.
  server.app().store().flush();
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM commands WHERE cleared_at IS NOT NULL"), 2);
}

TEST(Api, QueueSurvivesARestartWithoutRedelivery) {
  test::TempDir dir;
  auto db = dir.path() / "queue.db";
  auto use_db = [&](Config& config) { config.database = db; };
  {
    // The inner scope destroys the first server before the second opens the same database. Code 3
    // is delivered before that, so only 1 and 4 may come out afterwards.
    test::TestServer server{use_db};
    for (int code : {3, 1, 4}) test::queue_command(server.app().service(), code);
    EXPECT_EQ(fetch_code(server.port()), 3);
  }
  test::TestServer server{use_db};
  EXPECT_EQ(fetch_code(server.port()), 1);
  EXPECT_EQ(fetch_code(server.port()), 4);
  EXPECT_EQ(fetch_code(server.port()), std::nullopt);
  auto c = client(server.port());
  auto queued = json::parse(c.Post("/api/commands", R"({"code":0})", "application/json")->body);
  EXPECT_EQ(queued["id"], 4);  // ids continue after the stored ones
}

TEST(Api, WithATokenEveryWriteNeedsIt) {
  test::TestServer server{[](Config& config) { config.token = "s3cret-token"; }};
  auto c = client(server.port());
  // The three refused cases are no header, a wrong token under the right scheme, and the right
  // token without its "Bearer " prefix.
  httplib::Headers none, wrong{{"Authorization", "Bearer nope"}}, bare{{"Authorization", "s3cret-token"}},
      good{{"Authorization", "Bearer s3cret-token"}};
  for (const auto& headers : {none, wrong, bare}) {
    EXPECT_EQ(c.Post("/api/commands", headers, R"({"code":1})", "application/json")->status, 401);
    EXPECT_EQ(c.Delete("/api/commands", headers)->status, 401);
    EXPECT_EQ(c.Put("/api/telemetry", headers, R"({"value":3})", "application/json")->status, 401);
  }
  // This read sends no token and still succeeds: in this configuration only writes are guarded.
  // The empty queue shows that the 401 answers had no effect.
  EXPECT_TRUE(json::parse(c.Get("/api/state")->body)["queue"].empty());
  EXPECT_EQ(c.Post("/api/commands", good, R"({"code":1})", "application/json")->status, 201);
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["token_required"], true);
  // The robot's paths carry no token.
  EXPECT_EQ(fetch_code(server.port()), 1);
  EXPECT_EQ(c.Put("/api/telemetry", good, R"({"value":3})", "application/json")->status, 200);
  EXPECT_EQ(c.Delete("/api/commands", good)->status, 200);
}

// The scheme is case-sensitive and the token must match in full, so a longer token that begins
// with the right one fails. An empty expected token matches nothing, not even an empty bearer
// value.
TEST(Api, BearerComparison) {
  EXPECT_TRUE(bearer_matches("Bearer abc", "abc"));
  EXPECT_FALSE(bearer_matches("Bearer abd", "abc"));
  EXPECT_FALSE(bearer_matches("Bearer abcd", "abc"));
  EXPECT_FALSE(bearer_matches("bearer abc", "abc"));
  EXPECT_FALSE(bearer_matches("Bearer ", ""));
  EXPECT_FALSE(bearer_matches("", "abc"));
}

// Connected, late and offline follow the robot's own cadence: late half a cycle after its
// expected fetch, offline two cycles later; a busy robot whose cycle is longer than the
// window stays connected. Without a fetch to go by, the window decides.
TEST(Api, ConnectedLateOfflineFollowTheRobotsCadence) {
  // The server reads this clock through a reference while the test moves it, hence the atomic, and
  // it is declared before the server so that it outlives it.
  std::atomic<std::int64_t> now{1'700'000'000'000};
  test::TestServer server{[](Config& config) { config.connected_window_s = 30; }, [&now] { return now.load(); }};
  auto c = client(server.port());
  auto robot = [&] { return json::parse(c.Get("/api/state")->body)["robot"]; };
  EXPECT_EQ(robot()["connected"], false);
  EXPECT_EQ(robot()["state"], "never");
  // Only a motor report so far: no cadence, the window.
  test::raw_exchange(server.port(), test::module_request(protocol::status_report_target(0)));
  EXPECT_EQ(robot()["state"], "connected");
  // The window is 30 s, or 30,000 ms, so this is one millisecond past it.
  now += 30'001;
  EXPECT_EQ(robot()["state"], "offline");
  EXPECT_EQ(robot()["connected"], false);

  // An idle fetch: the firmware's idle cycle until measured.
  const std::int64_t fetched = now.load();
  fetch_code(server.port());
  json r = robot();
  EXPECT_EQ(r["cadence"]["activity"], "idle");
  const FirmwareTiming firmware;
  EXPECT_EQ(r["cadence"]["next_fetch_at"], fetched + firmware.idle_cycle_ms);
  // Both times count from the last fetch: the next is due after one cycle, late is at 1.5 cycles
  // and offline at 3. With a 10 s cycle that would be 15 s and 30 s.
  const std::int64_t late = fetched + firmware.idle_cycle_ms * 3 / 2, offline = fetched + firmware.idle_cycle_ms * 3;
  EXPECT_EQ(r["cadence"]["late_at"], late);
  EXPECT_EQ(r["cadence"]["offline_at"], offline);
  struct Case {
    std::int64_t at;
    const char* state;
    bool connected;
  };
  // Each limit is tried one millisecond before and exactly on it, which fixes both as inclusive. A
  // late robot still counts as connected; only offline clears the flag.
  for (const Case& k : {Case{late - 1, "connected", true}, Case{late, "late", true}, Case{offline - 1, "late", true},
                        Case{offline, "offline", false}}) {
    now = k.at;
    EXPECT_EQ(robot()["state"], k.state) << k.at - fetched;
    EXPECT_EQ(robot()["connected"], k.connected) << k.at - fetched;
  }

  // A robot busy with commands, a fetch every 60 s: never late within its cycle.
  for (int i = 0; i < 3; ++i) {
    // A command is queued before each fetch so that the robot counts as busy and not idle. With
    // the fetch after the loop, this gives three gaps of 60 s to measure.
    ASSERT_EQ(c.Post("/api/commands", R"({"code":2})", "application/json")->status, 201);
    fetch_code(server.port());
    now += 60'000;
  }
  ASSERT_EQ(c.Post("/api/commands", R"({"code":2})", "application/json")->status, 201);
  fetch_code(server.port());
  // 59 s is well past the 30 s window, so the robot is connected here only because the measured 60
  // s cycle takes precedence.
  now += 59'000;
  r = robot();
  EXPECT_EQ(r["state"], "connected") << r.dump();
  EXPECT_EQ(r["cadence"]["activity"], "moving");
  EXPECT_EQ(r["cadence"]["interval_ms"], 60'000);
  EXPECT_EQ(r["cadence"]["measured"], true);
}

TEST(Api, TelemetryValueIsSetThroughTheApiAndServedToTheClient) {
  test::TestServer server;
  auto c = client(server.port());
  EXPECT_EQ(c.Put("/api/telemetry", R"({"value":-17})", "application/json")->status, 200);
  EXPECT_EQ(json::parse(c.Get("/api/telemetry")->body)["value"], -17);
  // The value is also read back as the robot gets it, through the firmware's own parsing, with a
  // negative number so that a lost sign would show.
  std::string raw = test::raw_exchange(server.port(), test::module_request("/rest/feed"));
  EXPECT_EQ(test::firmware_telemetry_value(test::module_capture(raw)), -17);
  // 2147483648 is one more than a signed 32-bit integer can hold. The others are a string, a
  // fraction and a missing value; the state read below shows that none of them replaced -17.
  for (const char* body : {R"({"value":2147483648})", R"({"value":"3"})", R"({"value":0.5})", "{}"}) {
    EXPECT_EQ(c.Put("/api/telemetry", body, "application/json")->status, 400) << body;
  }
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["telemetry"]["value"], -17);
}

TEST(Api, OperatorPageIsServed) {
  test::TestServer server;
  auto res = client(server.port()).Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Looking for a control's id tells the real page from some other body sent with status 200.
  EXPECT_NE(res->body.find("id=\"cmd-forward\""), std::string::npos);
}

}  // namespace
}  // namespace rover::web

namespace rover::web {
namespace {

// start() is not called, yet a command queued through the service must be in the database once
// stop() returns.
TEST(WebAppLifetime, AppNeverStartedShutsDownCleanly) {
  test::TempDir dir;
  Config config;
  config.database = dir.path() / "idle.db";
  config.static_dir = ROVER_WEB_SOURCE_STATIC_DIR;
  WebApp app{config};
  test::queue_command(app.service(), 2);
  app.stop();
  EXPECT_EQ(test::query_number(config.database, "SELECT COUNT(*) FROM commands"), 1);
}

TEST(WebAppLifetime, PortInUseIsReported) {
  test::TestServer first;
  test::TempDir dir;
  Config config;
  // The first server still holds this port. The second has a database of its own, so the port is
  // the only thing the two share.
  config.listen = {"127.0.0.1", first.port()};
  config.database = dir.path() / "second.db";
  config.static_dir = ROVER_WEB_SOURCE_STATIC_DIR;
  WebApp second{config};
  EXPECT_EQ(second.start(), -1);
}

}  // namespace
}  // namespace rover::web
