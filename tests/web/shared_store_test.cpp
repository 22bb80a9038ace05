// Two rover-web instances on one PostgreSQL database: a command queued at either is
// fetched from either exactly once, a report given to one reaches the other's pages, and
// a kill -9 of one under load loses nothing acknowledged and delivers no command twice.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "firmware_parse.h"
#include "http_probe.h"
#include "server_process.h"
#include "service_calls.h"

namespace rover::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::split_answer;

constexpr const char* feed_path = "/Telvora/feed/index.php";

std::optional<int> fetch(int port) {
  return test::firmware_command_code(test::module_capture(test::raw_exchange(port, test::module_request(feed_path))));
}

std::string post_command(int code) {
  const std::string body = json{{"code", code}}.dump();
  return "POST /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test waits for its streams' greeting before it changes anything: only then does
// the stream follow the hub, and an event published before it would be missed.
class TwoInstances : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string address = test::new_store_address(test::StoreKind::postgresql, dir.path());
  test::TestServer a{[this](Config& c) { c.store_url = address; }};
  test::TestServer b{[this](Config& c) { c.store_url = address; }};
};

TEST_F(TwoInstances, ACommandQueuedAtOneIsFetchedFromTheOtherExactlyOnce) {
  test::EventStreamReader a_events{a.port()};
  ASSERT_TRUE(a_events.wait_for("event: hello")) << "the stream did not open";
  test::EventStreamReader b_events{b.port()};
  ASSERT_TRUE(b_events.wait_for("event: hello")) << "the stream did not open";
  ASSERT_TRUE(test::queue_command(a.app().service(), 3).stored.ok());
  // The other instance's page sees the queue as it is in the database.
  EXPECT_TRUE(b_events.wait_for("\"code\":3")) << b_events.received();
  EXPECT_EQ(fetch(b.port()), 3);
  EXPECT_EQ(fetch(a.port()), std::nullopt);
  EXPECT_EQ(fetch(b.port()), std::nullopt);
  // ... and the queuing instance's page sees it delivered by the other.
  EXPECT_TRUE(a_events.wait_for("\"delivered\"")) << a_events.received();
  EXPECT_TRUE(a.app().service().queue_json()["queue"].empty());
  EXPECT_EQ(test::query_number(address, "SELECT COUNT(*) FROM commands WHERE delivered_at IS NOT NULL"), 1);
}

TEST_F(TwoInstances, ConcurrentFetchesFromBothTakeEachCommandOnce) {
  constexpr int commands = 30;
  std::map<int, int> queued;
  for (int i = 0; i < commands; ++i) {
    test::TestServer& at = i % 2 == 0 ? a : b;
    ASSERT_TRUE(test::queue_command(at.app().service(), i % 5).stored.ok());
    ++queued[i % 5];
  }
  // More fetches than commands, from both instances at once.
  std::mutex m;
  std::map<int, int> fetched;
  std::vector<std::thread> robots;
  for (int r = 0; r < 8; ++r) {
    robots.emplace_back([&, r] {
      for (int i = 0; i < 8; ++i) {
        auto code = fetch((r + i) % 2 == 0 ? a.port() : b.port());
        std::lock_guard lock{m};
        if (code) ++fetched[*code];
      }
    });
  }
  for (auto& t : robots) t.join();
  EXPECT_EQ(fetched, queued);
}

TEST_F(TwoInstances, AReportGivenToOneIsSeenAtTheOther) {
  test::EventStreamReader b_events{b.port()};
  ASSERT_TRUE(b_events.wait_for("event: hello")) << "the stream did not open";
  auto answer = split_answer(test::raw_exchange(a.port(), test::module_request("/Telvora/registra.php?rssi=-61")));
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(b_events.wait_for("\"value\":-61")) << b_events.received();
  auto state = b.app().service().state_json();
  EXPECT_EQ(state["last_rssi"]["value"], -61);
  ASSERT_FALSE(state["rssi_history"].empty());
  EXPECT_EQ(state["rssi_history"].back()["value"], -61);
  // A name given at the other goes back the other way.
  test::EventStreamReader a_events{a.port()};
  ASSERT_TRUE(a_events.wait_for("event: hello")) << "the stream did not open";
  ASSERT_TRUE(wait_for_outcome<WriteResult>([&](WriteDone done) {
                b.app().service().name_robot("robot", "kitchen", std::move(done));
              }).ok());
  EXPECT_TRUE(a_events.wait_for("kitchen")) << a_events.received();
}

TEST_F(TwoInstances, TheQueueLimitHoldsForBothInstancesTogether) {
  // Both queue at once, each more than it would refuse on its own, before any commit is back.
  constexpr int each = 80;
  std::mutex m;
  std::condition_variable answered_cv;
  int answered = 0, accepted = 0, refused_full = 0;
  for (int i = 0; i < each; ++i) {
    for (test::TestServer* at : {&a, &b}) {
      at->app().service().queue_command("robot", 1, [&](const CommandOutcome& outcome) {
        std::lock_guard lock{m};
        ++answered;
        accepted += outcome.stored.ok() && outcome.command ? 1 : 0;
        refused_full += outcome.queue_full ? 1 : 0;
        answered_cv.notify_all();
      });
    }
  }
  {
    std::unique_lock lock{m};
    ASSERT_TRUE(answered_cv.wait_for(lock, 30s, [&] { return answered == 2 * each; }));
  }
  constexpr int limit = static_cast<int>(RoverService::pending_limit);
  EXPECT_EQ(accepted, limit);
  EXPECT_EQ(refused_full, 2 * each - limit);
  const char* pending_sql = "SELECT COUNT(*) FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL";
  EXPECT_EQ(test::query_number(address, pending_sql), limit);
  // A fetch at one makes room for one more, at the other.
  EXPECT_EQ(fetch(a.port()), 1);
  EXPECT_TRUE(test::queue_command(b.app().service(), 2).stored.ok());
  EXPECT_TRUE(test::queue_command(a.app().service(), 3).queue_full);
  EXPECT_EQ(test::query_number(address, pending_sql), limit);
}

// Whether `holds` comes true within the time-out, looked at every few milliseconds.
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int report(int port, int rssi) {
  const std::string path = "/Telvora/registra.php?rssi=" + std::to_string(rssi);
  return split_answer(test::raw_exchange(port, test::module_request(path))).status;
}

TEST_F(TwoInstances, ACoverageSearchStartedAtOneIsEndedByTheReadingTheOtherGets) {
  test::EventStreamReader a_events{a.port()};
  ASSERT_TRUE(a_events.wait_for("event: hello")) << "the stream did not open";
  test::EventStreamReader b_events{b.port()};
  ASSERT_TRUE(b_events.wait_for("event: hello")) << "the stream did not open";
  ASSERT_EQ(report(a.port(), -70), 200);  // a poor reading: the robot searches
  ASSERT_TRUE(b_events.wait_for("\"start_value\":-70")) << b_events.received();
  EXPECT_FALSE(b.app().service().state_json()["robot"]["search"].is_null());
  ASSERT_EQ(report(b.port(), -40), 200);  // the search's good reading, at the other
  const auto ended =
      test::query_rows(address, "SELECT search_started_at, search_start_value FROM reports WHERE value = -40");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0][1], "-70") << "the reading that ended the search is not marked with it";
  EXPECT_TRUE(a_events.wait_for("\"ended\"")) << a_events.received();
  EXPECT_TRUE(a.app().service().state_json()["robot"]["search"].is_null());
}

TEST_F(TwoInstances, ARobotWhoseRequestsGoToBothKeepsOneCadenceAtEach) {
  // Behind a balancer: every fetch at one, every report at the other, each request seen
  // by both before the next (a robot's requests are seconds apart).
  auto robot_json = [](test::TestServer& at) { return at.app().service().state_json()["robot"]; };
  for (int cycle = 0; cycle < 4; ++cycle) {
    const json before = robot_json(b)["cadence"]["last_fetch_at"];
    ASSERT_EQ(fetch(a.port()), std::nullopt);
    ASSERT_TRUE(within(5s, [&] { return robot_json(b)["cadence"]["last_fetch_at"] != before; }))
        << "the other instance did not see fetch " << cycle;
    const int rssi = -41 - cycle;
    ASSERT_EQ(report(b.port(), rssi), 200);
    ASSERT_TRUE(within(5s, [&] { return a.app().service().state_json()["last_rssi"]["value"] == rssi; }))
        << "the other instance did not see report " << cycle;
  }
  for (test::TestServer* at : {&a, &b}) {
    const json robot = robot_json(*at);
    // One robot in order, not two robots on one address.
    EXPECT_TRUE(robot["shared_since"].is_null()) << robot.dump();
    EXPECT_EQ(robot["cadence"]["last_fetch_at"], robot_json(a)["cadence"]["last_fetch_at"]);
    EXPECT_EQ(robot["cadence"]["activity"], "idle") << robot.dump();
  }
}

// The database's name in an address of the tests' server, and the address of its
// maintenance database, for statements about the database itself.
std::string database_name(const std::string& address) {
  const std::size_t from = address.find("@/") + 2;
  return address.substr(from, address.find('?') - from);
}
std::string maintenance_address(const std::string& address) {
  std::string out = address;
  return out.replace(out.find("@/") + 2, database_name(address).size(), "postgres");
}

TEST_F(TwoInstances, AChangeMadeWhileOnesListeningConnectionIsLostReachesItOnceItIsBack) {
  test::EventStreamReader a_events{a.port()};
  ASSERT_TRUE(a_events.wait_for("event: hello")) << "the stream did not open";
  const std::string db = database_name(address), admin = maintenance_address(address);
  // Nobody new connects to the database, so the gap lasts until the test ends it; the
  // instances' connections that are open stay, but the listening ones are cut.
  test::exec_sql(admin, "ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  struct Reopen {
    std::string admin, db;
    ~Reopen() { test::exec_sql(admin, "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true"); }
  } reopen{admin, db};
  test::exec_sql(admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db +
                            "' AND query LIKE 'LISTEN%'");
  // The loss is told on the page, before anything is changed in the gap.
  ASSERT_TRUE(a_events.wait_for("\"others_unheard_error\":\"")) << a_events.received();
  EXPECT_NE(a.app().service().storage().unheard_since, 0);

  ASSERT_TRUE(test::queue_command(b.app().service(), 4).stored.ok());
  ASSERT_TRUE(wait_for_outcome<WriteResult>([&](WriteDone done) {
                b.app().service().name_robot("robot", "porch", std::move(done));
              }).ok());
  test::exec_sql(admin, "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");

  // Back within the longest pause between tries: what changed in the gap is reloaded.
  EXPECT_TRUE(a_events.wait_for("\"code\":4", 15s)) << a_events.received();
  EXPECT_TRUE(a_events.wait_for("porch", 5s)) << a_events.received();
  EXPECT_EQ(a.app().service().storage().unheard_since, 0);
  EXPECT_EQ(a.app().service().queue_json()["queue"].size(), 1u);
  // ... and changes after it are heard as before.
  ASSERT_TRUE(test::queue_command(b.app().service(), 2).stored.ok());
  EXPECT_TRUE(a_events.wait_for("\"code\":2", 5s)) << a_events.received();
}

std::map<int, int> delivered_codes(const std::string& address) {
  std::map<int, int> out;
  for (const auto& row :
       test::query_rows(address, "SELECT code, COUNT(*) FROM commands WHERE delivered_at IS NOT NULL GROUP BY code")) {
    out[std::stoi(row[0])] = std::stoi(row[1]);
  }
  return out;
}

TEST(TwoInstancesKilled, KillNineOfOneUnderLoadLosesNothingAcknowledgedAndDeliversNoCommandTwice) {
  test::TempDir dir;
  const std::string address = test::new_store_address(test::StoreKind::postgresql, dir.path());
  auto args = test::rover_web_command({"--listen", "127.0.0.1:0", "--store", address});
  auto killed = std::make_unique<test::ServerProcess>(args);
  test::ServerProcess survivor{args};
  ASSERT_TRUE(killed->ready()) << killed->output();
  ASSERT_TRUE(survivor.ready()) << survivor.output();
  const int ports[2] = {killed->port(), survivor.port()};

  // Robots report and fetch through both; an operator queues through both. Every answer
  // that said "stored" is written down.
  constexpr int robots = 8, max_requests_each = 3000;  // the load ends by itself
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::mutex m;
  std::condition_variable progress;
  std::set<std::int64_t> acked_nids, acked_commands;
  std::map<int, int> fetched;
  std::vector<std::thread> load;
  for (int r = 0; r < robots; ++r) {
    load.emplace_back([&, r] {
      for (int i = 0; i < max_requests_each && !stop; ++i) {
        const int port = ports[(r + i) % 2];
        const std::int64_t nid = std::int64_t{r} * 1'000'000 + i;
        const bool report = i % 2 == 0;
        auto raw = test::try_raw_exchange(
            port,
            test::module_request(report ? "/rest/stats?nid=" + std::to_string(nid) + "&ip=10.0.0.1&app=load&data=1"
                                        : std::string{feed_path}),
            10s);
        if (!raw || split_answer(*raw).status != 200) continue;  // cut by the kill, or refused
        std::lock_guard lock{m};
        if (report) {
          if (split_answer(*raw).body != "OK\n") continue;
          acked_nids.insert(nid);
        } else if (auto code = test::firmware_command_code(test::module_capture(*raw))) {
          ++fetched[*code];
        }
        ++acknowledged;
        progress.notify_all();
      }
    });
  }
  std::thread operator_thread([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      auto raw = test::try_raw_exchange(ports[i % 2], post_command(i % 5), 10s);
      if (!raw) continue;
      auto answer = split_answer(*raw);
      if (answer.status != 201) continue;
      json queued = json::parse(answer.body, nullptr, false);
      std::lock_guard lock{m};
      acked_commands.insert(queued.value("id", std::int64_t{0}));
    }
  });
  auto wait_acknowledged = [&](int n) {
    std::unique_lock lock{m};
    return progress.wait_for(lock, 60s, [&] { return acknowledged >= n; });
  };
  ASSERT_TRUE(wait_acknowledged(600)) << "the load did not get going";
  killed->kill_hard();  // mid-load: requests in flight at it, some committed and not answered
  const int at_kill = acknowledged;
  EXPECT_TRUE(wait_acknowledged(at_kill + 300)) << "the surviving instance stopped answering";
  stop = true;
  for (auto& t : load) t.join();
  operator_thread.join();

  // Whatever is still queued goes to the survivor's fetches.
  for (int i = 0; i < 2100; ++i) {
    auto code = fetch(survivor.port());
    if (!code) break;
    ++fetched[*code];
  }
  std::set<std::int64_t> stored_nids, stored_commands;
  for (const auto& row : test::query_rows(address, "SELECT nid FROM reports WHERE kind = 'telemetry'")) {
    stored_nids.insert(std::stoll(row[0]));
  }
  for (const auto& row : test::query_rows(address, "SELECT id FROM commands"))
    stored_commands.insert(std::stoll(row[0]));
  std::size_t lost_reports = 0, lost_commands = 0;
  for (std::int64_t nid : acked_nids) lost_reports += stored_nids.contains(nid) ? 0u : 1u;
  for (std::int64_t id : acked_commands) lost_commands += stored_commands.contains(id) ? 0u : 1u;
  EXPECT_EQ(lost_reports, 0u) << "acknowledged reports lost";
  EXPECT_EQ(lost_commands, 0u) << "acknowledged commands lost";
  EXPECT_FALSE(acked_commands.empty());
  // A fetch answered with a command had it marked delivered, once: no code was handed out
  // more often than the database delivered it.
  const std::map<int, int> delivered = delivered_codes(address);
  for (auto [code, n] : fetched) {
    EXPECT_LE(n, delivered.contains(code) ? delivered.at(code) : 0) << "code " << code << " delivered twice";
  }
  EXPECT_EQ(
      test::query_number(address, "SELECT COUNT(*) FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL"),
      0);
  EXPECT_EQ(survivor.stop(), 0);
}

}  // namespace
}  // namespace rover::web
