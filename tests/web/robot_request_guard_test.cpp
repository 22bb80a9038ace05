// Who may use the robot's paths: the rules as pure functions, and the same over real HTTP,
// where a refused request must leave the queue and the reports as they were.
#include <gtest/gtest.h>

#include <httplib.h>

#include "address_range.h"
#include "firmware_parse.h"
#include "http_probe.h"
#include "protocol/report_targets.h"
#include "robot_request_guard.h"
#include "service_calls.h"

namespace rover::web {
namespace {

using test::firmware_command_code;
using test::module_capture;
using test::raw_exchange;
using test::raw_exchange_from;
using test::split_answer;

// Tests in two layers who may use the robot's paths. AddressRange and RobotRequestGuard are first
// called directly with tables of addresses and headers, then the same rules are tried over sockets
// against a TestServer. The socket tests queue a command first, send requests that must be
// refused, and then look at the database or fetch as the module would. A fetch delivers the
// pending command, so the admitted fetch has to come after the refused ones.
TEST(AddressRange, ParsesAndMatchesLikeCidr) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"192.168.4.0/24", "192.168.4.77", true},  {"192.168.4.0/24", "192.168.5.1", false},
      {"10.0.0.0/8", "10.255.0.1", true},        {"10.0.0.7", "10.0.0.7", true},
      {"10.0.0.7", "10.0.0.8", false},           {"127.0.0.2/32", "::ffff:127.0.0.2", true},
      {"0.0.0.0/0", "203.0.113.9", true},        {"0.0.0.0/0", "::1", false},
      {"fd00::/8", "fd12:3456::1", true},        {"fd00::/8", "fe80::1", false},
      {"::1/128", "::1", true},                  {"192.168.4.0/23", "192.168.5.9", true},
      {"192.168.4.0/25", "192.168.4.128", false}, {"10.0.0.0/8", "not-an-address", false},
  };
  for (const Case& c : cases) {
    auto range = AddressRange::parse(c.range);
    // The range is dereferenced on the next line, so a row that fails to parse has to end the test
    // here.
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->contains(std::string_view{c.address}), c.inside) << c.range << " " << c.address;
  }
  // Prefix lengths may go up to 32 for IPv4 and 128 for IPv6, and must be plain digits to the end
  // of the text. An empty length after the slash is an error and does not mean a single address.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0/8", "host.example/8", "10.0.0.0/",
                          "10.0.0.0/8x"}) {
    EXPECT_FALSE(AddressRange::parse(bad)) << bad;
  }
  // Different spellings of one address come out as the same text, so the results can be compared
  // as strings.
  EXPECT_EQ(canonical_address("::ffff:127.0.0.3"), "127.0.0.3");
  EXPECT_EQ(canonical_address("0:0:0:0:0:0:0:1"), "::1");
}

TEST(RobotRequestGuard, AdmitsTheModuleAndRefusesWhatABrowserOrAStrangerSends) {
  RobotRequestGuard guard{{"rover-web.example.org"}, {*AddressRange::parse("127.0.0.0/8")}};
  struct Case {
    const char* what;
    const char* method;
    std::vector<HeaderField> headers;
    const char* peer;
    int status;  // 0: admitted
  };
  // A Host that is an IP address or localhost passes without being in the list of names, while
  // other names must match in full: evil-rover-web.example.org ends like the known name and still
  // gets 421. Letter case, a port and a final dot do not count. Header names are matched in any
  // case too, as the rows with "host", "accept" and "sec-fetch-site" show. Two Host headers are
  // refused even though the first alone would pass.
  const std::vector<Case> cases = {
      {"the module's request", "GET", {{"Host", "rover-web.example.org"}}, "127.0.0.1", 0},
      {"no Host at all (HTTP/1.0, a bare line)", "GET", {}, "127.0.0.1", 0},
      {"Host in another case, with a port and a final dot", "GET", {{"host", "ROVER-WEB.example.org.:80"}}, "127.0.0.1", 0},
      {"an IPv4 Host", "GET", {{"Host", "127.0.0.1:8080"}}, "127.0.0.1", 0},
      {"an IPv6 Host", "GET", {{"Host", "[::1]:8080"}}, "127.0.0.1", 0},
      {"localhost", "GET", {{"Host", "localhost:8080"}}, "127.0.0.1", 0},
      {"a typed address", "GET", {{"Sec-Fetch-Site", "none"}}, "127.0.0.1", 0},
      {"HEAD", "HEAD", {}, "127.0.0.1", 405},
      {"POST", "POST", {}, "127.0.0.1", 405},
      {"PUT", "PUT", {}, "127.0.0.1", 405},
      {"DELETE", "DELETE", {}, "127.0.0.1", 405},
      {"OPTIONS", "OPTIONS", {}, "127.0.0.1", 405},
      {"a rebound DNS name", "GET", {{"Host", "attacker.example:8080"}}, "127.0.0.1", 421},
      {"a name that only ends like ours", "GET", {{"Host", "evil-rover-web.example.org"}}, "127.0.0.1", 421},
      {"an unclosed IPv6 Host", "GET", {{"Host", "[::1"}}, "127.0.0.1", 421},
      {"two Host headers", "GET", {{"Host", "127.0.0.1"}, {"Host", "attacker.example"}}, "127.0.0.1", 400},
      {"Origin", "GET", {{"Origin", "http://attacker.example"}}, "127.0.0.1", 403},
      {"Referer", "GET", {{"Referer", "http://attacker.example/page"}}, "127.0.0.1", 403},
      {"Cookie", "GET", {{"Cookie", "a=b"}}, "127.0.0.1", 403},
      {"another site's <img>", "GET", {{"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1", 403},
      {"a page on another port of this machine", "GET", {{"sec-fetch-site", "same-site"}}, "127.0.0.1", 403},
      {"a peer outside --robot-from", "GET", {}, "192.168.1.9", 403},
      {"an IPv4 peer seen over IPv6", "GET", {}, "::ffff:127.0.0.5", 0},
      {"User-Agent", "GET", {{"User-Agent", "Mozilla/5.0"}}, "127.0.0.1", 403},
      {"Accept", "GET", {{"accept", "image/avif,image/webp,*/*"}}, "127.0.0.1", 403},
      {"Accept-Language", "GET", {{"Accept-Language", "en-US"}}, "127.0.0.1", 403},
      {"Accept-Encoding", "GET", {{"Accept-Encoding", "gzip, deflate"}}, "127.0.0.1", 403},
      {"Connection: keep-alive", "GET", {{"Connection", "Keep-Alive"}}, "127.0.0.1", 403},
      {"keep-alive among other tokens", "GET", {{"Connection", "upgrade, keep-alive"}}, "127.0.0.1", 403},
      {"Connection: close", "GET", {{"Connection", "close"}}, "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    GuardVerdict v = guard.check_robot({c.method, c.peer, c.headers});
    EXPECT_EQ(v.status, c.status) << c.what << ": " << v.reason;
    // A reason is given exactly when the request is refused, so an admitted one must leave it
    // empty.
    EXPECT_EQ(v.reason.empty(), c.status == 0) << c.what;
  }
  RobotRequestGuard anyone{{"rover-web.example.org"}, {}};
  EXPECT_TRUE(anyone.check_robot({"GET", "192.168.1.9", {}}).admitted());
  // A module configured to send more headers: those a browser always sends pass, those
  // that only a page sends still do not.
  RobotRequestGuard chatty{{"rover-web.example.org"}, {}, RobotHeaders::any};
  // These are the header names that the default guard refuses in the table above.
  std::vector<HeaderField> module_with_more = {{"User-Agent", "module"}, {"Accept", "*/*"},
                                               {"Connection", "keep-alive"}};
  EXPECT_TRUE(chatty.check_robot({"GET", "127.0.0.1", module_with_more}).admitted());
  // User-Agent has just been shown to pass this guard, so the 403 can only come from Referer.
  std::vector<HeaderField> page_request = {{"User-Agent", "module"}, {"Referer", "http://a.example/"}};
  EXPECT_EQ(chatty.check_robot({"GET", "127.0.0.1", page_request}).status, 403);
  // Other paths check the Host only: a browser is welcome there, a rebound name is not.
  std::vector<HeaderField> page = {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Cookie", "x"}};
  // Origin and Cookie would each bring 403 from check_robot; check_host lets them by because it
  // looks at the Host alone.
  EXPECT_TRUE(guard.check_host(page).admitted());
  std::vector<HeaderField> rebound = {{"Host", "attacker.example"}};
  EXPECT_EQ(guard.check_host(rebound).status, 421);
}

// Over HTTP: each refused request leaves the pending command and stores nothing.
TEST(RobotPaths, RefusedRequestsChangeNothing) {
  test::TestServer server;
  // Command 3 is the witness of this test: had a refused request taken it, the module's fetch at
  // the end would not get code 3.
  ASSERT_TRUE(test::queue_command(server.app().service(), 3).stored.ok());
  const std::string feed = protocol::command_page_target();
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The HTTP/1.0 rows carry no Host, which the guard accepts, so their refusal comes from the
  // method or from the one extra header. The rows cover fetches as well as reports, since a fetch
  // could take the command and a report could leave a row in the database.
  const std::vector<Case> cases = {
      {"HEAD", "HEAD " + feed + " HTTP/1.0\r\n\r\n", 405},
      {"POST", "POST " + feed + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE", "DELETE " + feed + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405},
      {"a rebound name", "GET " + feed + " HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n", 421},
      {"an <img> of another site",
       "GET " + feed +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nReferer: http://a.example/\r\n"
           "Connection: close\r\n\r\n",
       403},
      {"a cookie", "GET " + feed + " HTTP/1.0\r\nCookie: s=1\r\n\r\n", 403},
      {"an Origin on a report",
       "GET " + protocol::rssi_report_target(-40) + " HTTP/1.0\r\nOrigin: http://a.example\r\n\r\n", 403},
      {"a HEAD report", "HEAD " + protocol::status_report_target(1) + " HTTP/1.0\r\n\r\n", 405},
      {"a planted telemetry report",
       "GET /rest/stats?nid=1&ip=1.2.3.4&app=x&data=1 HTTP/1.0\r\nSec-Fetch-Site: same-site\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    auto answer = split_answer(raw_exchange(server.port(), c.request));
    EXPECT_EQ(answer.status, c.status) << c.what;
    // HTTP requires a 405 answer to name the allowed methods in an Allow header; here that
    // includes GET.
    if (c.status == 405) {
      EXPECT_NE(answer.head.find("Allow: GET"), std::string::npos) << c.what << answer.head;
    }
  }
  // Flushing before the count matters: a report still waiting to be written would otherwise be
  // overlooked and the zero would prove nothing.
  server.app().store().flush();
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM reports"), 0);
  // The command is still there for the robot itself.
  EXPECT_EQ(firmware_command_code(module_capture(raw_exchange(server.port(), test::module_request(feed)))), 3);
}

// What Chromium sends for an <img> or a no-cors fetch with referrerpolicy="no-referrer" to
// plain http at a LAN address: no Origin, no Referer, no Sec-Fetch-*.
std::string browser_image_request(const std::string& path, int port, const std::string& connection = "keep-alive") {
  // The Host is a numeric address, which the guard accepts, so a 403 for this request has to come
  // from the other headers. The default "keep-alive" is itself one of the refused values.
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: " + connection +
         "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
         "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\nAccept: "
         "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n"
         "Accept-Language: en-US,en;q=0.9\r\n\r\n";
}

TEST(RobotPaths, ABrowserRequestWithoutOriginOrRefererTakesNothingAndStoresNothing) {
  test::TestServer server;
  ASSERT_TRUE(test::queue_command(server.app().service(), 3).stored.ok());
  // The stop is queued after command 3, yet the module's fetch at the end must get 0, so the stop
  // is what the robot receives first.
  ASSERT_TRUE(test::emergency_stop(server.app().service(), std::string{single_robot_key}).stored.ok());
  // One path fetches the command and the other three report, so the loop tries both ways in which
  // a browser's request could change something.
  for (const std::string& path :
       {protocol::command_page_target(), protocol::rssi_report_target(-77), protocol::status_report_target(2),
        std::string("/rest/stats?nid=1&ip=1.2.3.4&app=x&data=5")}) {
    EXPECT_EQ(split_answer(raw_exchange(server.port(), browser_image_request(path, server.port()))).status, 403)
        << path;
  }
  server.app().store().flush();
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM reports"), 0);
  // A delivered command has its delivered_at set, so zero rows here means that the 403 was decided
  // before the command was handed out.
  EXPECT_EQ(test::query_number(server.database(), "SELECT COUNT(*) FROM commands WHERE delivered_at IS NOT NULL"), 0);
  // The emergency stop is still the robot's to fetch.
  EXPECT_EQ(firmware_command_code(
                module_capture(raw_exchange(server.port(), test::module_request(protocol::command_page_target())))),
            0);
  // With the switch for a module that sends more, the same headers are admitted (this
  // client closes after one answer).
  test::TestServer chatty{[](Config& c) { c.robot_headers_any = true; }};
  // Connection is "close" here, but User-Agent, Accept and the other browser headers remain, and
  // any of those is refused under the default setting.
  EXPECT_EQ(split_answer(raw_exchange(chatty.port(),
                                      browser_image_request(protocol::rssi_report_target(-60), chatty.port(), "close")))
                .status,
            200);
}

TEST(RobotPaths, ApiAndPageRefuseUnknownHostNames) {
  test::TestServer server;
  // Each path is asked for twice with requests that differ only in the Host, so the change from
  // 421 to 200 depends on that name alone.
  for (const char* path : {"/api/state", "/", "/static/app.js"}) {
    auto refused = split_answer(
        raw_exchange(server.port(), std::string{"GET "} + path + " HTTP/1.1\r\nHost: attacker.example\r\n"
                                                                   "Connection: close\r\n\r\n"));
    EXPECT_EQ(refused.status, 421) << path;
    auto served = split_answer(
        raw_exchange(server.port(), std::string{"GET "} + path + " HTTP/1.1\r\nHost: localhost\r\n"
                                                                   "Connection: close\r\n\r\n"));
    EXPECT_EQ(served.status, 200) << path;
  }
  // A name given with --server-name is known; the defaults are then replaced.
  test::TestServer named{[](Config& c) { c.server_names = {"rover.lan"}; }};
  // The port in the Host need not be the one the server listens on: rover.lan:8080 matches the
  // name rover.lan.
  auto lan = split_answer(raw_exchange(named.port(), "GET /api/state HTTP/1.1\r\nHost: rover.lan:8080\r\n"
                                                     "Connection: close\r\n\r\n"));
  EXPECT_EQ(lan.status, 200);
  // The robot's path follows the same list of names, so the module's usual request is refused once
  // its Host is no longer among them.
  EXPECT_EQ(split_answer(raw_exchange(named.port(), test::module_request("/rest/feed"))).status, 421);
}

TEST(RobotPaths, RobotFromLimitsWhoMayBeARobot) {
  test::TestServer server{[](Config& c) { c.robot_from = {*AddressRange::parse("127.0.0.2/32")}; }};
  ASSERT_TRUE(test::queue_command(server.app().service(), 1).stored.ok());
  const std::string fetch = test::module_request(protocol::command_page_target());
  // The first argument is the address the client connects from. Both refused fetches run before
  // the admitted one, which must still receive code 1, so they also show that a refused peer does
  // not use up the command.
  EXPECT_EQ(split_answer(raw_exchange_from("127.0.0.3", server.port(), fetch)).status, 403);
  EXPECT_EQ(split_answer(raw_exchange_from("127.0.0.1", server.port(), fetch)).status, 403);
  EXPECT_EQ(firmware_command_code(module_capture(raw_exchange_from("127.0.0.2", server.port(), fetch))), 1);
  // The operator's page is not a robot's path.
  EXPECT_EQ(split_answer(raw_exchange_from("127.0.0.3", server.port(),
                                           "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
                .status,
            200);
}

}  // namespace
}  // namespace rover::web
