// An answer means it is on disk: kill -9 under load loses no acknowledged report, a
// delivered command is not delivered again after a crash, ids are never reused; a full
// store (a full tmpfs, or SQLite's page cap) and a lock held by another process give the
// robot 503, raise the page's storage alarm and show nothing as stored that is not.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "firmware_parse.h"
#include "http_probe.h"
#include "protocol/command_code.h"
#include "protocol/report_targets.h"
#include "server_process.h"
#include "service_calls.h"

namespace rover::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::HttpAnswer;
using test::raw_exchange;
using test::split_answer;

std::string api_request(const std::string& method, const std::string& path, const std::string& body = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

json api(int port, const std::string& method, const std::string& path, const std::string& body = {},
         int* status = nullptr) {
  auto answer = split_answer(raw_exchange(port, api_request(method, path, body)));
  if (status) *status = answer.status;
  return json::parse(answer.body, nullptr, false);
}

std::optional<int> fetch(int port) {
  return test::firmware_command_code(
      test::module_capture(raw_exchange(port, test::module_request(protocol::command_page_target()))));
}

// Reads a database another process may still hold, on a connection of its own.
std::set<std::int64_t> telemetry_nids(const std::string& address) {
  std::set<std::int64_t> out;
  for (const auto& row : test::query_rows(address, "SELECT nid FROM reports WHERE kind = 'telemetry'")) {
    out.insert(std::stoll(row[0]));
  }
  return out;
}

std::map<int, int> rssi_counts(const std::string& address) {
  std::map<int, int> out;
  for (const auto& row :
       test::query_rows(address, "SELECT value, COUNT(*) FROM reports WHERE kind = 'rssi' GROUP BY value")) {
    out[std::stoi(row[0])] = std::stoi(row[1]);
  }
  return out;
}

// The crash cases on each store: the SQLite file, or a PostgreSQL database.
class DurabilityOnEach : public ::testing::TestWithParam<test::StoreKind> {
 protected:
  test::TempDir dir;
  const std::string db = test::new_store_address(GetParam(), dir.path());
  std::vector<std::string> args = [this] {
    std::vector<std::string> a{"--listen", "127.0.0.1:0"};
    for (std::string& s : test::store_arguments(db)) a.push_back(std::move(s));
    return test::rover_web_command(std::move(a));
  }();
};

TEST_P(DurabilityOnEach, KillNineUnderLoadLosesNoAcknowledgedReport) {
  auto server = std::make_unique<test::ServerProcess>(args);
  ASSERT_TRUE(server->ready()) << server->output();
  const int port = server->port();

  // Robots reporting as fast as they are answered; every "OK" is written down.
  constexpr std::size_t robots = 12;
  constexpr int max_reports_each = 4000;  // the load ends by itself even if the kill never came
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::mutex progress_mutex;
  std::condition_variable progress;
  std::vector<std::set<std::int64_t>> acked_nids(robots);
  std::vector<std::map<int, int>> acked_rssi(robots);
  std::vector<std::thread> load;
  for (std::size_t r = 0; r < robots; ++r) {
    load.emplace_back([&, r] {
      for (int i = 0; i < max_reports_each && !stop; ++i) {
        const bool telemetry = i % 2 == 0;
        const std::int64_t nid = static_cast<std::int64_t>(r) * 1'000'000 + i;
        const int rssi = -(i % 129);
        std::string path = telemetry ? "/rest/stats?nid=" + std::to_string(nid) + "&ip=10.0.0.1&app=load&data=1"
                                     : protocol::rssi_report_target(rssi);
        auto raw = test::try_raw_exchange(port, test::module_request(path), 10s);
        if (!raw) continue;  // cut by the kill
        auto answer = split_answer(*raw);
        if (answer.status != 200 || answer.body != "OK\n") continue;
        if (telemetry) acked_nids[r].insert(nid);
        else ++acked_rssi[r][rssi];
        ++acknowledged;
        progress.notify_all();
      }
    });
  }
  {
    std::unique_lock lock{progress_mutex};
    progress.wait_for(lock, 30s, [&] { return acknowledged >= 1500; });
  }
  server->kill_hard();  // mid-load: requests are in flight, some committed and not yet answered
  stop = true;
  for (auto& t : load) t.join();
  ASSERT_GE(acknowledged.load(), 1500) << "the load did not get going";

  server = std::make_unique<test::ServerProcess>(args);  // a restart recovers the WAL
  ASSERT_TRUE(server->ready()) << server->output();
  const auto stored_nids = telemetry_nids(db);
  auto stored_rssi = rssi_counts(db);
  std::size_t missing = 0;
  for (std::size_t r = 0; r < robots; ++r) {
    for (std::int64_t nid : acked_nids[r]) missing += stored_nids.contains(nid) ? 0u : 1u;
  }
  EXPECT_EQ(missing, 0u) << "acknowledged telemetry reports lost";
  std::map<int, int> acked_total;
  for (const auto& m : acked_rssi)
    for (auto [v, n] : m) acked_total[v] += n;
  for (auto [value, count] : acked_total) {
    EXPECT_GE(stored_rssi[value], count) << "acknowledged RSSI reports of " << value << " lost";
  }
  EXPECT_EQ(server->stop(), 0);
}

TEST_P(DurabilityOnEach, ADeliveredCommandIsNotDeliveredAgainAfterACrashAndIdsAreNotReused) {
  std::int64_t highest_id = 0;
  for (int round = 0; round < 3; ++round) {
    test::ServerProcess server{args};
    ASSERT_TRUE(server.ready()) << server.output();
    // What the previous round left: the command queued after the delivered one, and only it.
    if (round > 0) {
      EXPECT_EQ(fetch(server.port()), 4) << "round " << round;
      EXPECT_EQ(fetch(server.port()), std::nullopt) << "round " << round;
    }
    for (int code : {2, 4}) {
      int status = 0;
      json queued = api(server.port(), "POST", "/api/commands", json{{"code", code}}.dump(), &status);
      ASSERT_EQ(status, 201);
      EXPECT_GT(queued["id"].get<std::int64_t>(), highest_id) << "an id came back after a crash";
      highest_id = queued["id"];
    }
    EXPECT_EQ(fetch(server.port()), 2);
    server.kill_hard();  // right after the answer: the delivery must already be on disk
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DurabilityOnEach,
                         ::testing::Values(test::StoreKind::sqlite, test::StoreKind::postgresql),
                         [](const auto& param_info) { return test::store_name(param_info.param); });

// Sends reports until the store refuses one; the nids answered "OK", in order.
std::vector<std::int64_t> report_until_refused(int port, int limit, int* refused_status) {
  std::vector<std::int64_t> acked;
  for (int nid = 1; nid <= limit; ++nid) {
    auto answer = split_answer(raw_exchange(
        port, test::module_request("/rest/stats?nid=" + std::to_string(nid) + "&ip=10.0.0.1&app=" +
                                   std::string(32, 'f') + "&data=" + std::to_string(nid))));
    if (answer.status != 200) {
      *refused_status = answer.status;
      break;
    }
    acked.push_back(nid);
  }
  return acked;
}

// What the page sees of a failing store: the alarm, and only stored reports.
void expect_alarm_and_nothing_unstored(int port, const std::vector<std::int64_t>& acked, const char* words) {
  json state = api(port, "GET", "/api/state");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["storage"]["ok"], false);
  EXPECT_NE(state["storage"]["error"].get<std::string>().find(words), std::string::npos) << state["storage"];
  EXPECT_GE(state["storage"]["failed_writes"].get<int>(), 1);
  std::set<std::int64_t> ok(acked.begin(), acked.end());
  for (const json& r : state["recent_reports"]) {
    if (r["kind"] == "telemetry") {
      EXPECT_TRUE(ok.contains(r["nid"].get<std::int64_t>())) << r;
    }
  }
}

TEST(Durability, AFullTmpfsGivesTheRobot503AndThePageAnAlarm) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; the page-cap case covers a full store";
  test::TempDir dir;
  const auto mount_point = dir.path() / "small";
  std::filesystem::create_directories(mount_point);
  const std::string m = mount_point.string();
  // A mount namespace of its own, so the mount goes with the process; a filler leaves
  // room for the schema and a few hundred reports.
  const std::string script = "mount -t tmpfs -o size=1m tmpfs " + m + " || exit 77; head -c 700000 /dev/zero > " + m +
                             "/filler && exec " + ROVER_WEB_BINARY + " --listen 127.0.0.1:0 --db " + m + "/rover.db";
  test::ServerProcess server{{"unshare", "--mount", "--propagation", "private", "sh", "-c", script}};
  if (!server.ready()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN); the page-cap case covers a full store: "
                 << server.output();
  }
  const std::filesystem::path inside = "/proc/" + std::to_string(server.pid()) + "/root" + m;
  ASSERT_TRUE(std::filesystem::exists(inside / "rover.db")) << "cannot see the server's tmpfs";

  int refused = 0;
  auto acked = report_until_refused(server.port(), 20000, &refused);
  EXPECT_EQ(refused, 503);
  ASSERT_FALSE(acked.empty());
  expect_alarm_and_nothing_unstored(server.port(), acked, "full");
  // SQLite resolves /proc/PID/root to the test's own root, so the files are copied out
  // (the server is idle now) and read there.
  const auto copy = dir.path() / "copy";
  std::filesystem::create_directories(copy);
  for (const char* name : {"rover.db", "rover.db-wal"}) std::filesystem::copy_file(inside / name, copy / name);
  EXPECT_EQ(telemetry_nids((copy / "rover.db").string()).size(), acked.size());
  // Every write needs room in the log on a full disk: an operator's as well, in words.
  int status = 0;
  json error = api(server.port(), "POST", "/api/commands", R"({"code":1})", &status);
  EXPECT_EQ(status, 503);
  EXPECT_NE(error.value("error", "").find("full"), std::string::npos) << error;

  // Room again: the next report is stored and the alarm goes.
  std::filesystem::remove(inside / "filler");
  auto answer = split_answer(raw_exchange(server.port(), test::module_request(protocol::rssi_report_target(-44))));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(api(server.port(), "GET", "/api/state")["storage"]["ok"], true);
  EXPECT_EQ(server.stop(), 0);
}

TEST(Durability, ADatabaseAtItsPageCapGivesTheRobot503AndThePageAnAlarm) {
  // SQLite's max_page_count gives SQLITE_FULL as a full disk does, without privileges.
  test::TestServer server{[](Config& c) { c.database_max_pages = 18; }};
  test::EventStreamReader stream{server.port()};
  ASSERT_TRUE(stream.wait_for("event: hello"));
  int refused = 0;
  auto acked = report_until_refused(server.port(), 20000, &refused);
  EXPECT_EQ(refused, 503);
  ASSERT_FALSE(acked.empty());
  EXPECT_TRUE(stream.wait_for("event: storage")) << stream.received();
  expect_alarm_and_nothing_unstored(server.port(), acked, "full");
  // Nothing refused reached the disk, nothing acknowledged is missing.
  server.app().store().flush();
  EXPECT_EQ(telemetry_nids(server.database()).size(), acked.size());
  // The robot's own reports are refused the same way once their pages are full too.
  HttpAnswer report;
  for (int i = 0; i < 20000 && report.status != 503; ++i) {
    report = split_answer(raw_exchange(server.port(), test::module_request(protocol::rssi_report_target(-60))));
  }
  EXPECT_EQ(report.status, 503);
  EXPECT_EQ(report.body.find(protocol::kCommandMarker), std::string::npos);
  EXPECT_EQ(api(server.port(), "GET", "/api/state")["storage"]["ok"], false);
}

TEST(Durability, ALockHeldByAnotherProcessGives503UntilItIsReleased) {
  test::TestServer server{[](Config& c) { c.busy_timeout_ms = 200; }};
  ASSERT_TRUE(test::queue_command(server.app().service(), 4).stored.ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(server.database().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto report = split_answer(raw_exchange(server.port(), test::module_request(protocol::status_report_target(2))));
  EXPECT_EQ(report.status, 503);
  // The pending command cannot be marked delivered, so it is not handed out.
  auto fetched = raw_exchange(server.port(), test::module_request(protocol::command_page_target()));
  EXPECT_EQ(split_answer(fetched).status, 503);
  EXPECT_EQ(test::firmware_command_code(test::module_capture(fetched)), std::nullopt);
  json state = api(server.port(), "GET", "/api/state");
  EXPECT_EQ(state["storage"]["ok"], false);
  EXPECT_NE(state["storage"]["error"].get<std::string>().find("locked"), std::string::npos) << state["storage"];
  EXPECT_TRUE(state["last_status"].is_null()) << "a refused report is shown as stored";
  ASSERT_EQ(state["queue"].size(), 1u);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(fetch(server.port()), 4);
  EXPECT_EQ(split_answer(raw_exchange(server.port(), test::module_request(protocol::status_report_target(4)))).status,
            200);
  state = api(server.port(), "GET", "/api/state");
  EXPECT_EQ(state["storage"]["ok"], true);
  EXPECT_EQ(state["last_status"]["value"], 4);
}

}  // namespace
}  // namespace rover::web
