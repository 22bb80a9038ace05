// The fleet as an operator runs it: the robot list paged, sorted in natural order and
// filtered by the server, names, the stop for every robot in one transaction, robots not
// heard for long retired from the list, and an event stream for the one robot open.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "firmware_parse.h"
#include "http_probe.h"
#include "protocol/report_targets.h"
#include "robot_list.h"

namespace rover::web {
namespace {

using nlohmann::json;

httplib::Client client(int port) {
  httplib::Client c{"127.0.0.1", port};
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  return c;
}

void fetch_from(const std::string& address, int port) {
  test::raw_exchange_from(address, port, test::module_request(protocol::command_page_target()));
}

std::vector<std::string> keys_of(const json& list) {
  std::vector<std::string> keys;
  for (const json& r : list["robots"]) keys.push_back(r["key"]);
  return keys;
}

TEST(RobotList, NaturalOrderOfAddressesAndNames) {
  struct Case {
    std::string a, b;
    int order;  // natural_compare's sign
  };
  // Runs of digits compare by value, so 2 comes before 10 and 09 equals 9. Letter case is ignored,
  // and a text that goes on after the common part sorts later.
  for (const Case& k : {Case{"robot 2", "robot 10", -1}, Case{"Robot 2", "robot 2", 0}, Case{"a", "b", -1},
                        Case{"x09", "x9", 0}, Case{"x9a", "x9", 1}}) {
    EXPECT_EQ(natural_compare(k.a, k.b), k.order) << k.a << " / " << k.b;
  }
  EXPECT_LT(address_order("127.0.0.2"), address_order("127.0.0.10"));
  EXPECT_LT(address_order("127.0.0.100"), address_order("127.0.1.0"));
  EXPECT_LT(address_order("127.0.0.100"), address_order("::1"));  // IPv4 first
}

TEST(RobotList, TheServerPagesSortsAndFiltersTheList) {
  // The server's threads read this clock while the test moves it, hence the atomic. It is declared
  // before the server, which holds a reference to it, so that it is destroyed after it.
  std::atomic<std::int64_t> now{1'700'000'000'000};
  test::TestServer server{[](Config& c) { c.fleet = true; }, [&now] { return now.load(); }};
  auto c = client(server.port());
  // The addresses come in neither sorted nor reversed order, one second apart, so that the order
  // by address and the order by last contact give different lists.
  for (const char* address : {"127.0.0.10", "127.0.0.2", "127.0.0.100", "127.0.1.1", "127.0.0.3"}) {
    fetch_from(address, server.port());
    now += 1000;
  }
  auto list = [&](const std::string& query) {
    auto res = c.Get("/api/robots" + query);
    EXPECT_EQ(res->status, 200) << query << ": " << res->body;
    return json::parse(res->body);
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys_of(list("")), (Keys{"127.0.0.2", "127.0.0.3", "127.0.0.10", "127.0.0.100", "127.0.1.1"}));
  // Skipping one and taking two of the five sorted robots gives the second and third. The totals
  // still say 5, because paging does not reduce them.
  json page = list("?offset=1&limit=2");
  EXPECT_EQ(keys_of(page), (Keys{"127.0.0.3", "127.0.0.10"}));
  EXPECT_EQ(page["count"], 5);
  EXPECT_EQ(page["matched"], 5);
  EXPECT_EQ(page["counts"]["connected"], 5);
  EXPECT_EQ(keys_of(list("?sort=last_heard")), (Keys{"127.0.0.3", "127.0.1.1", "127.0.0.100", "127.0.0.2", "127.0.0.10"}));
  EXPECT_EQ(keys_of(list("?order=desc&limit=1")), (Keys{"127.0.1.1"}));
  EXPECT_EQ(keys_of(list("?filter=0.1")), (Keys{"127.0.0.10", "127.0.0.100", "127.0.1.1"}));
  // Names: set, sorted by, filtered by, and kept across a restart.
  for (auto [key, name] : {std::pair{"127.0.0.100", "Rover 10"}, std::pair{"127.0.0.3", "rover 9"}}) {
    auto res = c.Put("/api/robots/name", json{{"robot", key}, {"name", name}}.dump(), "application/json");
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // Named robots come first, "rover 9" before "Rover 10" by number and regardless of case; those
  // without a name follow by address.
  EXPECT_EQ(keys_of(list("?sort=name&limit=3")), (Keys{"127.0.0.3", "127.0.0.100", "127.0.0.2"}));
  EXPECT_EQ(keys_of(list("?filter=ROVER")), (Keys{"127.0.0.3", "127.0.0.100"}));
  // By state: the long-silent ones first.
  now += 10 * 60'000;
  fetch_from("127.0.0.10", server.port());
  EXPECT_EQ(keys_of(list("?state=connected")), (Keys{"127.0.0.10"}));
  EXPECT_EQ(keys_of(list("?sort=state")).back(), "127.0.0.10");
  for (const char* bad : {"?limit=1001", "?offset=-1", "?sort=colour", "?order=up", "?state=gone"}) {
    EXPECT_EQ(c.Get(std::string{"/api/robots"} + bad)->status, 400) << bad;
  }
  EXPECT_EQ(c.Put("/api/robots/name", R"({"robot":"127.0.0.2","name":"a\u0007b"})", "application/json")->status, 400);
  EXPECT_EQ(c.Put("/api/robots/name", json{{"robot", "127.0.0.2"}, {"name", std::string(41, 'x')}}.dump(),
                  "application/json")->status, 400);
}

TEST(RobotList, NamesSurviveARestart) {
  test::TestServer first{[](Config& c) { c.fleet = true; }};
  fetch_from("127.0.0.2", first.port());
  ASSERT_EQ(client(first.port()).Put("/api/robots/name", R"({"robot":"127.0.0.2","name":"Kitchen"})",
                                     "application/json")->status, 200);
  const auto db = first.database();
  // This server opens the same database while the first one still runs, so it can know the name
  // only from what was already written there.
  test::TestServer second{[&db](Config& c) {
    c.fleet = true;
    c.database = db;
  }};
  json r = json::parse(client(second.port()).Get("/api/robots")->body)["robots"];
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["name"], "Kitchen");
}

TEST(StopAll, EveryRobotsQueueGetsTheStopInOneTransaction) {
  test::TestServer server{[](Config& c) {
    c.fleet = true;
    // A short wait for a locked database makes the refused stop below come back soon, well within
    // the client's five-second read time-out.
    c.busy_timeout_ms = 200;
  }};
  auto c = client(server.port());
  const std::vector<std::string> robots{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const auto& address : robots) fetch_from(address, server.port());
  // This ordinary command shows both outcomes: it must still be there after the failed stop and be
  // cleared by the one that succeeds.
  ASSERT_EQ(c.Post("/api/commands", R"({"robot":"127.0.0.3","code":1})", "application/json")->status, 201);
  auto queued_stops = [&] {
    int stops = 0;
    for (const auto& address : robots) {
      json queue = json::parse(c.Get("/api/commands?robot=" + address)->body)["queue"];
      for (const json& q : queue) stops += q["emergency"].get<bool>() ? 1 : 0;
    }
    return stops;
  };
  // The database locked by another process: no robot gets a stop unless all do.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(server.database().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
  // server cannot write until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(c.Post("/api/stop-all", "{}", "application/json")->status, 503);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The refused request leaves nothing half done: no robot holds a stop, and the command queued
  // earlier has not been cleared.
  EXPECT_EQ(queued_stops(), 0);
  EXPECT_EQ(json::parse(c.Get("/api/commands?robot=127.0.0.3")->body)["queue"].size(), 1u);

  auto res = c.Post("/api/stop-all", "{}", "application/json");
  ASSERT_EQ(res->status, 201) << res->body;
  json out = json::parse(res->body);
  EXPECT_EQ(out["robots"], 3);
  EXPECT_EQ(out["cleared"], 1);
  EXPECT_FALSE(out["first_expected_at"].is_null());
  EXPECT_EQ(queued_stops(), 3);
  // Each robot's next fetch must give code 0, so the stop is what the robot receives and not just
  // a row in its queue.
  for (const auto& address : robots) {
    EXPECT_EQ(test::firmware_command_code(test::module_capture(test::raw_exchange_from(
                  address, server.port(), test::module_request(protocol::command_page_target())))),
              0)
        << address;
  }
}

TEST(Retire, ARobotNotHeardForTheSetTimeLeavesTheListButNotTheHistory) {
  std::atomic<std::int64_t> now{1'700'000'000'000};
  test::TestServer server{[](Config& c) {
    c.fleet = true;
    c.retire_after_s = 60;
  }, [&now] { return now.load(); }};
  auto c = client(server.port());
  fetch_from("127.0.0.2", server.port());
  fetch_from("127.0.0.3", server.port());
  // Queued after the robot's only fetch, so it is still undelivered when the time runs out.
  ASSERT_EQ(c.Post("/api/commands", R"({"robot":"127.0.0.3","code":1})", "application/json")->status, 201);
  // 61 seconds, one more than the set 60, so both earlier robots are overdue.
  now += 61'000;
  fetch_from("127.0.0.4", server.port());
  // 127.0.0.3 has a command waiting: it stays until it fetched it.
  EXPECT_EQ(keys_of(json::parse(c.Get("/api/robots")->body)), (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM robots WHERE key = '127.0.0.2'"), 1);
  // Heard again, it is a robot again.
  fetch_from("127.0.0.2", server.port());
  EXPECT_EQ(json::parse(c.Get("/api/robots")->body)["count"], 3);
}

TEST(EventStream, OneRobotsStreamCarriesOnlyItsEvents) {
  test::TestServer server{[](Config& c) { c.fleet = true; }};
  fetch_from("127.0.0.2", server.port());
  fetch_from("127.0.0.3", server.port());
  httplib::Client c = client(server.port());
  test::EventStreamReader stream{server.port(), "", "", "/api/events?robot=127.0.0.3"};
  // The commands are posted only after the greeting, when the stream is known to be open; an event
  // sent earlier could be missed.
  ASSERT_TRUE(stream.wait_for("event: hello"));
  ASSERT_EQ(c.Post("/api/commands", R"({"robot":"127.0.0.2","code":4})", "application/json")->status, 201);
  ASSERT_EQ(c.Post("/api/commands", R"({"robot":"127.0.0.3","code":2})", "application/json")->status, 201);
  ASSERT_TRUE(stream.wait_for("\"code\":2")) << stream.received();
  EXPECT_EQ(stream.received().find("127.0.0.2"), std::string::npos) << stream.received();
  // A robot that was never heard has no stream to open.
  EXPECT_EQ(c.Get("/api/events?robot=127.0.0.9")->status, 404);
}

}  // namespace
}  // namespace rover::web
