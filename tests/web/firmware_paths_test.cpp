// The robot's paths over real HTTP, byte for byte as the Wi-Fi module sends them, read
// back with the firmware's own parse.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "firmware_parse.h"
#include "http_probe.h"
#include "protocol/report_targets.h"
#include "service_calls.h"

namespace rover::web {
namespace {

using test::firmware_command_code;
using test::firmware_telemetry_value;
using test::module_capture;
using test::module_request;
using test::raw_exchange;
using test::split_answer;

const std::string feed_path = protocol::command_page_target();

// On each store: the robot's paths answer the same from either.
class FirmwarePaths : public ::testing::TestWithParam<test::StoreKind> {
 protected:
  // Each call opens a connection of its own and takes the next waiting command off the queue, so a
  // test keeps the answer instead of fetching it again.
  std::string fetch() { return raw_exchange(server.port(), module_request(feed_path)); }
  std::int64_t rows(const std::string& where) {
    // The count is read from the database itself, not through the service, so the store is flushed
    // first; otherwise a report still on its way to the table could be missed. The condition is
    // pasted into the SQL as it stands.
    server.app().store().flush();
    return test::query_number(server.database(), "SELECT COUNT(*) FROM reports WHERE " + where);
  }
  // Google Test builds a new fixture for each test, so every test starts with its own server on
  // the store kind named by the parameter, and row counts start from nothing.
  test::TestServer server{{}, system_now_ms, GetParam()};
};

TEST_P(FirmwarePaths, NothingPendingGivesAPageWithoutTheMarker) {
  std::string raw = fetch();
  auto answer = split_answer(raw);
  EXPECT_EQ(answer.status, 200);
  // An empty queue must read as no code at all, not as 0, because 0 is itself a command that the
  // robot can be given.
  EXPECT_EQ(firmware_command_code(module_capture(raw)), std::nullopt) << raw;
  EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
}

TEST_P(FirmwarePaths, CommandsAreDeliveredOnceInQueueOrder) {
  // Code 0 stands in the middle on purpose: queued this way it waits its turn behind 1 and 3, and
  // its delivery must look different from an empty page.
  for (int code : {1, 3, 0, 4}) test::queue_command(server.app().service(), code);
  for (int expected : {1, 3, 0, 4}) {
    std::string raw = fetch();
    EXPECT_EQ(firmware_command_code(module_capture(raw)), expected) << raw;
  }
  // The fifth fetch finds nothing, which shows that reading a command also removed it.
  EXPECT_EQ(firmware_command_code(module_capture(fetch())), std::nullopt);
  EXPECT_TRUE(server.app().service().queue_json("robot")["queue"].empty());
  server.app().store().flush();
  // Four deliveries are marked for four commands; the empty fetch adds none.
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM commands WHERE delivered_at IS NOT NULL"), 4);
}

TEST_P(FirmwarePaths, BareRequestLineIsServedLikeTheFullRequest) {
  test::queue_command(server.app().service(), 2);
  // Neither request has an HTTP version, a header or a closing blank line, so the server has to
  // answer at the line end, be it CR LF or LF alone, and not wait for more.
  for (const std::string& request : {"GET " + feed_path + "\r\n", "GET " + feed_path + "\n"}) {
    test::queue_command(server.app().service(), 2);
    std::string raw = raw_exchange(server.port(), request);
    EXPECT_EQ(split_answer(raw).status, 200) << raw;
    EXPECT_EQ(firmware_command_code(module_capture(raw)), 2) << raw;
  }
  std::string raw = raw_exchange(server.port(), "GET " + protocol::rssi_report_target(-71) + "\r\n");
  EXPECT_EQ(split_answer(raw).status, 200) << raw;
  EXPECT_EQ(rows("kind = 'rssi' AND value = -71"), 1);
}

TEST_P(FirmwarePaths, BareRequestLineIsServedWhenItsLineEndComesApart) {
  // The module's bytes may reach the server in more than one segment: the CR, or the whole
  // line end, after the rest.
  struct Case {
    std::string first;
    std::string rest;
  };
  // The third case cuts this line six characters from its end: the newline and the last five
  // characters of the path go in the second part, so the first part holds a path that is still
  // incomplete.
  const std::string line = "GET " + feed_path + "\n";
  const Case cases[] = {
      {"GET " + feed_path + "\r", "\n"},
      {"GET " + feed_path, "\r\n"},
      {line.substr(0, line.size() - 6), line.substr(line.size() - 6)},  // inside the path
  };
  for (const Case& c : cases) {
    // A fresh command for each case means the code 3 in the answer proves that the whole path was
    // put together again, not just that some page came back.
    test::queue_command(server.app().service(), 3);
    int sock = test::connect_to(server.port());
    ASSERT_GE(sock, 0);
    ::send(sock, c.first.data(), c.first.size(), MSG_NOSIGNAL);
    // Without the pause the kernel could hand both parts to the server in one read, and the split
    // would not be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second segment, a moment later
    ::send(sock, c.rest.data(), c.rest.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[512];
    pollfd p{sock, POLLIN, 0};
    // The loop ends when the server closes the connection or when two seconds pass without a byte,
    // so a server that never answers fails the checks below and does not hang the test.
    while (::poll(&p, 1, 2000) > 0) {
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(sock);
    EXPECT_EQ(split_answer(raw).status, 200) << c.first << raw;
    EXPECT_EQ(firmware_command_code(module_capture(raw)), 3) << c.first << raw;
  }
}

TEST_P(FirmwarePaths, ReportsAreStoredWithTheirTime) {
  // Taken before the first request and from the same clock the server is given, so it is a lower
  // bound for both stored times.
  std::int64_t before = system_now_ms();
  EXPECT_EQ(split_answer(raw_exchange(server.port(), module_request(protocol::status_report_target(3)))).status, 200);
  EXPECT_EQ(split_answer(raw_exchange(server.port(), module_request(protocol::rssi_report_target(-62)))).status, 200);
  // The reports are checked twice: in the state the service shows, and in the rows that reached
  // the database.
  auto state = server.app().service().state_json();
  EXPECT_EQ(state["last_status"]["value"], 3);
  EXPECT_EQ(state["last_rssi"]["value"], -62);
  EXPECT_GE(state["last_rssi"]["at"].get<std::int64_t>(), before);
  EXPECT_EQ(rows("kind = 'status' AND value = 3 AND at >= " + std::to_string(before)), 1);
  EXPECT_EQ(rows("kind = 'rssi' AND value = -62 AND at >= " + std::to_string(before)), 1);
}

TEST_P(FirmwarePaths, EveryAnswerFitsTheFirmwareBufferWithTheModuleNotices) {
  // One waiting command makes the first fetch below carry a code and the second one the empty
  // page, so both forms are measured.
  test::queue_command(server.app().service(), 4);
  // The smallest 32-bit value has the longest text, 11 characters with its sign, so the telemetry
  // answer is at its longest.
  test::set_telemetry_value(server.app().service(), INT32_MIN);
  const std::string paths[] = {
      feed_path,
      feed_path,  // now empty
      protocol::status_report_target(4),
      protocol::rssi_report_target(-128),
      protocol::status_report_target("99999999999999999999"),
      protocol::rssi_report_target("nothing"),
      "/rest/feed",
      "/rest/stats?nid=2147483647&ip=255.255.255.255&app=qeltun&data=-2147483648",
      "/rest/stats?nid=1&ip=1.2.3&app=qeltun&data=1",
  };
  // Refused requests are measured as well, since the robot has to hold an error answer in the same
  // buffer.
  for (const std::string& path : paths) {
    std::string raw = raw_exchange(server.port(), module_request(path));
    // The notices add 50 characters, so an answer of 199 bytes makes a capture of 249, well below
    // the limit checked next.
    EXPECT_LT(raw.size(), 200u) << path << ": " << raw;
    // One of the 320 bytes is left for the terminating zero.
    EXPECT_LT(module_capture(raw).size(), test::firmware_buffer_size - 1) << path;
  }
}

TEST_P(FirmwarePaths, TelemetryFeedCarriesTheValueWhereTheClientReadsIt) {
  // The last two values are the ends of the 32-bit range that atoi can return. The values other
  // than 0 matter most, because a misplaced value could also read as 0.
  for (std::int64_t value : {17LL, 0LL, -5LL, 2147483647LL, -2147483648LL}) {
    test::set_telemetry_value(server.app().service(), value);
    std::string raw = raw_exchange(server.port(), module_request("/rest/feed"));
    EXPECT_EQ(split_answer(raw).status, 200);
    EXPECT_EQ(firmware_telemetry_value(module_capture(raw)), value) << raw;
  }
}

TEST_P(FirmwarePaths, TelemetryReportIsStored) {
  std::string raw =
      raw_exchange(server.port(), module_request("/rest/stats?nid=7&ip=192.168.1.20&app=qeltun&data=-5"));
  EXPECT_EQ(split_answer(raw).status, 200) << raw;
  EXPECT_EQ(rows("kind = 'telemetry' AND value = -5 AND nid = 7 AND ip = '192.168.1.20' AND app = 'qeltun'"), 1);
}

// The numbers lie at or past the edges: 5 and -1 for a status, 1 and -129 for the signal,
// 2147483648 for data, one above the largest 32-bit int. "3x", "1.5" and "%203" (a space, then 3)
// are refused although atoi would find a number in each.
TEST_P(FirmwarePaths, BadValuesGet400AndStoreNothing) {
  const std::string paths[] = {
      std::string(protocol::kStatusReportPath),
      protocol::status_report_target(""),
      protocol::status_report_target(5),
      protocol::status_report_target(-1),
      protocol::status_report_target("abc"),
      protocol::status_report_target("1.5"),
      protocol::status_report_target("3x"),
      protocol::status_report_target("%203"),
      protocol::status_report_target("99999999999999999999"),
      protocol::rssi_report_target(1),
      protocol::rssi_report_target(-129),
      protocol::rssi_report_target("--5"),
      protocol::rssi_report_target("-62dBm"),
      protocol::rssi_report_target("-62%27%3B%20DROP%20TABLE%20reports"),
      "/rest/stats?ip=1.2.3.4&app=qeltun&data=1",
      "/rest/stats?nid=-1&ip=1.2.3.4&app=qeltun&data=1",
      "/rest/stats?nid=1&ip=256.1.1.1&app=qeltun&data=1",
      "/rest/stats?nid=1&ip=1.2.3.4&app=&data=1",
      "/rest/stats?nid=1&ip=1.2.3.4&app=q%27t&data=1",
      "/rest/stats?nid=1&ip=1.2.3.4&app=qeltun&data=2147483648",
      "/rest/stats?nid=1&ip=1.2.3.4&app=qeltun",
  };
  for (const std::string& path : paths) {
    auto answer = split_answer(raw_exchange(server.port(), module_request(path)));
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_FALSE(answer.body.empty()) << path;
    // A short reason keeps the refusal small enough for the robot's buffer.
    EXPECT_LT(answer.body.size(), 80u) << path;
  }
  // The condition "true" counts the whole table, so a report stored under any kind would show.
  EXPECT_EQ(rows("true"), 0);
  auto state = server.app().service().state_json();
  EXPECT_TRUE(state["last_status"].is_null());
  EXPECT_TRUE(state["recent_reports"].empty());
}

TEST_P(FirmwarePaths, UnknownPathsAre404) {
  const std::string prefix(protocol::kFirmwarePathPrefix);
  // The near misses show that paths are matched whole: a trailing slash, a further part or the
  // bare parent folder does not reach the feed.
  for (const std::string& path : {prefix + "nope.php", prefix + "feed/", std::string("/rest"),
                                  std::string("/rest/feed/x"), std::string("/api/nope"), std::string("/x")}) {
    EXPECT_EQ(split_answer(raw_exchange(server.port(), module_request(path))).status, 404) << path;
  }
}

TEST_P(FirmwarePaths, StaticFilesStayInsideTheirFolder) {
  // This file must be served first; if the folder were not served at all, the 404s below would
  // prove nothing.
  EXPECT_EQ(split_answer(raw_exchange(server.port(), module_request("/static/app.js"))).status, 200);
  // %2e decodes to a dot and %2f to a slash, so these forms climb out of the folder only once
  // decoded, and a look at the raw path alone would not notice them.
  const char* escapes[] = {
      "/static/../CMakeLists.txt",
      "/static/%2e%2e/CMakeLists.txt",
      "/static/..%2fCMakeLists.txt",
      "/static/%2e%2e%2f%2e%2e%2fweb%2fCMakeLists.txt",
      "/static/../../web/CMakeLists.txt",
      "/static//etc/passwd",
      "/static/./../src/web_app.cpp",
      "/static/app.js%00.png",  // a decoded NUL must not end the name early
  };
  for (const char* path : escapes) {
    auto answer = split_answer(raw_exchange(server.port(), module_request(path)));
    EXPECT_EQ(answer.status, 404) << path;
    // "add_executable" would come from a CMake file and "root:" from the password file, so content
    // that leaked out would be caught apart from the status.
    EXPECT_EQ(answer.body.find("add_executable"), std::string::npos) << path;
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << path;
  }
}

TEST_P(FirmwarePaths, ManyRobotsAtOnceLoseNoReport) {
  constexpr int robots = 24, reports_each = 20;
  std::vector<std::thread> threads;
  for (int r = 0; r < robots; ++r) {
    // r is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, r] {
      for (int i = 0; i < reports_each; ++i) {
        // Each robot has a value of its own, from -40 for the first to -63 for the last, so its
        // rows can be counted apart.
        std::string path = protocol::rssi_report_target(-(40 + r));
        if (split_answer(raw_exchange(server.port(), module_request(path))).status != 200) {
          // A fatal assertion would only leave this lambda, so the failure is recorded and the
          // thread goes on.
          ADD_FAILURE() << "report failed";
        }
      }
    });
  }
  // All threads must be done before the rows are counted.
  for (auto& t : threads) t.join();
  // 24 robots with 20 reports each make 480 rows; -63 belongs to the last robot alone, so it has
  // 20.
  EXPECT_EQ(rows("kind = 'rssi'"), robots * reports_each);
  EXPECT_EQ(rows("kind = 'rssi' AND value = -63"), reports_each);
}

// Every test of the fixture runs once per store, with the store's name as the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Stores, FirmwarePaths, ::testing::Values(test::StoreKind::sqlite, test::StoreKind::postgresql),
                         [](const auto& param_info) { return test::store_name(param_info.param); });

}  // namespace
}  // namespace rover::web

namespace rover::web {
namespace {

TEST(Connections, IdleConnectionsDoNotStarveTheRobots) {
  test::TestServer server;
  std::vector<test::IdleConnection> idle;
  for (int i = 0; i < 40; ++i) idle.emplace_back(server.port());
  // The connections must really be open, or the fetch below would succeed without having been
  // hindered.
  for (const auto& c : idle) ASSERT_TRUE(c.connected());
  test::queue_command(server.app().service(), 3);
  std::string raw =
      test::raw_exchange(server.port(), test::module_request(protocol::command_page_target()), std::chrono::seconds(2));
  EXPECT_EQ(test::firmware_command_code(test::module_capture(raw)), 3) << raw;
}

TEST(Connections, KeepAliveServesPipelinedRequestsInOrder) {
  test::TestServer server;
  test::set_telemetry_value(server.app().service(), 5);
  // The first request leaves the connection open, as HTTP/1.1 does by default, and the second asks
  // for it to be closed, which ends the exchange. Both travel in one write, so the second is
  // already there while the first is answered.
  std::string raw = test::raw_exchange(server.port(),
                                       "GET /api/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                       "GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto first = raw.find("{\"value\":5}");
  auto second = raw.find("\"queue\":[]");
  EXPECT_NE(first, std::string::npos) << raw;
  EXPECT_NE(second, std::string::npos) << raw;
  // The bodies differ, so their positions in the one byte stream give the order of the answers.
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace rover::web
