// Behind a load balancer: the PROXY protocol header and X-Forwarded-For name the robot,
// from a --trusted-proxy only.
#include <gtest/gtest.h>

#include "http_probe.h"
#include "protocol/report_targets.h"
#include "proxy_protocol.h"

namespace rover::web {
namespace {

using test::raw_exchange_from;
using test::split_answer;

// Builds a version 2 header: the 12-byte signature, version 2 in the high nibble beside the
// command, the family beside 1 for a stream, then the address length, high byte first. The
// signature holds a NUL, so its length is passed explicitly; without it the string would end after
// four bytes.
std::string v2_header(int command, int family, std::string addresses) {
  std::string h{"\r\n\r\n\0\r\nQUIT\n", 12};
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(family << 4 | 1);
  h += static_cast<char>(addresses.size() >> 8);
  h += static_cast<char>(addresses.size() & 0xFF);
  return h + addresses;
}

TEST(ProxyProtocol, ParsesVersionsOneAndTwo) {
  using S = ProxyHeader::Status;
  const std::string v4_addresses{"\xC0\x00\x02\x07\x7F\x00\x00\x01\x15\xB3\x00\x50", 12};
  // Two 16-byte addresses and two 2-byte ports make 36 bytes. The source port sits at offset 32,
  // where 0x04D2 is 1234.
  std::string v6_addresses(36, '\0');
  v6_addresses[15] = 1;  // ::1
  v6_addresses[32] = 0x04;
  v6_addresses[33] = '\xD2';  // port 1234
  struct Case {
    const char* what;
    std::string bytes;
    S status;
    std::size_t length;
    const char* address;
    int port;
  };
  const std::string line = "PROXY TCP4 192.0.2.7 127.0.0.1 5555 80\r\n";
  // The length covers the header alone, not the request behind it: 16 fixed bytes plus 12 of
  // addresses give 28 for TCP4, and 16 + 36 give 52 for TCP6. A prefix that could still become a
  // header is incomplete, but 131 bytes without a line end are already bad, so a peer cannot keep
  // the parser waiting.
  const std::vector<Case> cases = {
      {"v1 TCP4", line + "GET / HTTP/1.0\r\n\r\n", S::done, line.size(), "192.0.2.7", 5555},
      {"v1 TCP6", "PROXY TCP6 2001:db8::9 ::1 40000 80\r\n", S::done, 37, "2001:db8::9", 40000},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", S::done, 15, "", 0},
      {"v1 cut short", "PROXY TCP4 192.0.2.7 12", S::incomplete, 0, "", 0},
      {"just P", "P", S::incomplete, 0, "", 0},
      {"v1 family and address disagree", "PROXY TCP4 ::1 ::1 1 2\r\n", S::bad, 0, "", 0},
      {"v1 not an address", "PROXY TCP4 host 127.0.0.1 1 2\r\n", S::bad, 0, "", 0},
      {"v1 port out of range", "PROXY TCP4 192.0.2.7 127.0.0.1 70000 80\r\n", S::bad, 0, "", 0},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1'), S::bad, 0, "", 0},
      {"v2 TCP4", v2_header(1, 1, v4_addresses) + "GET", S::done, 28, "192.0.2.7", 5555},
      {"v2 TCP6", v2_header(1, 2, v6_addresses), S::done, 52, "::1", 1234},
      {"v2 LOCAL", v2_header(0, 0, ""), S::done, 16, "", 0},
      {"v2 cut short", v2_header(1, 1, v4_addresses).substr(0, 20), S::incomplete, 0, "", 0},
      {"a plain request", "GET " + protocol::command_page_target() + " HTTP/1.0\r\n\r\n", S::none, 0, "", 0},
      {"a POST", "POST /api/stop HTTP/1.1\r\n", S::none, 0, "", 0},
  };
  for (const Case& c : cases) {
    ProxyHeader h = parse_proxy_header(c.bytes);
    EXPECT_EQ(h.status, c.status) << c.what;
    // Length, address and port are compared for finished headers only; in the other rows those
    // columns are fillers.
    if (c.status != S::done) continue;
    EXPECT_EQ(h.length, c.length) << c.what;
    EXPECT_EQ(h.address, c.address) << c.what;
    EXPECT_EQ(h.port, c.port) << c.what;
  }
}

TEST(TrustedProxy, TheBalancersWordNamesTheRobotAndNobodyElsesDoes) {
  test::TestServer server{[](Config& c) {
    c.fleet = true;
    c.trusted_proxies = {*AddressRange::parse("127.0.0.1/32")};
  }};
  const std::string report = "GET " + protocol::rssi_report_target(-61) + " HTTP/1.0\r\n\r\n";
  // The source here ends in 9, not 7 as in the version 1 case, so a stored robot shows which
  // header supplied it.
  const std::string v4_addresses{"\xC0\x00\x02\x09\x7F\x00\x00\x01\x15\xB3\x00\x50", 12};
  struct Case {
    const char* what;
    const char* from;
    std::string request;
    int status;
    const char* robot;  // the robot the report is stored for; none when refused
  };
  const std::vector<Case> cases = {
      {"PROXY v1 from the balancer", "127.0.0.1", "PROXY TCP4 192.0.2.7 127.0.0.1 5555 80\r\n" + report, 200,
       "192.0.2.7"},
      {"PROXY v2 from the balancer", "127.0.0.1", v2_header(1, 1, v4_addresses) + report, 200, "192.0.2.9"},
      {"X-Forwarded-For from the balancer", "127.0.0.1",
       "GET " + protocol::rssi_report_target(-61) + " HTTP/1.0\r\nX-Forwarded-For: 10.9.9.9, 192.0.2.8\r\n\r\n", 200,
       "192.0.2.8"},
      {"the balancer's own request", "127.0.0.1", report, 200, "127.0.0.1"},
      {"X-Forwarded-For from anyone else", "127.0.0.2",
       "GET " + protocol::rssi_report_target(-61) + " HTTP/1.0\r\nX-Forwarded-For: 192.0.2.66\r\n\r\n", 200,
       "127.0.0.2"},
      {"a PROXY header from anyone else", "127.0.0.3", "PROXY TCP4 192.0.2.77 127.0.0.1 5555 80\r\n" + report, 400,
       nullptr},
      {"a malformed PROXY header from the balancer", "127.0.0.1", "PROXY TCP4 nobody\r\n" + report, 400, nullptr},
  };
  for (const Case& c : cases) {
    // All cases share one database, so each is judged by how far it moves the count.
    auto before = test::query_number(server.database(), "SELECT COUNT(*) FROM reports");
    EXPECT_EQ(split_answer(raw_exchange_from(c.from, server.port(), c.request)).status, c.status) << c.what;
    // The counts bypass the store and query the database directly, so the store is flushed first.
    server.app().store().flush();
    auto after = test::query_number(server.database(), "SELECT COUNT(*) FROM reports");
    if (!c.robot) {
      EXPECT_EQ(after, before) << c.what;
      continue;
    }
    // Fatal, because the next query looks at the newest row, which would belong to an earlier case
    // if nothing had been added.
    ASSERT_EQ(after, before + 1) << c.what;
    EXPECT_EQ(test::query_number(server.database(), std::string{"SELECT COUNT(*) FROM reports WHERE id = (SELECT "
                                                                "MAX(id) FROM reports) AND robot = '"} +
                                                        c.robot + "'"),
              1)
        << c.what;
  }
}

}  // namespace
}  // namespace rover::web
