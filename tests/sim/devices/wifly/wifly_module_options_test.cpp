// The values rover-sim takes for the module model: --web-server and --rssi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/wifly/http_connection.h"
#include "sim/wifly/rssi_source.h"
#include "sim/wifly/web_server_map.h"

namespace sim::wifly {
namespace {

using ::testing::HasSubstr;

struct EndpointCase {
  const char* text;
  // An empty optional means the text has to be refused. The parser is compared as a whole
  // optional, so host and port must both match in an accepted row.
  std::optional<Endpoint> expect;
  const char* error;  // part of the message when rejected
};

class EndpointParse : public ::testing::TestWithParam<EndpointCase> {};

// The message is looked at just for rejected rows, so the empty error strings of the accepted rows
// are never compared with anything.
TEST_P(EndpointParse, AcceptsOnlyLoopbackHostAndPort) {
  const auto& c = GetParam();
  std::string error;
  EXPECT_EQ(parse_loopback_endpoint(c.text, &error), c.expect) << c.text;
  if (!c.expect) {
    EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointParse,
    ::testing::Values(EndpointCase{"127.0.0.1:8080", Endpoint{"127.0.0.1", 8080}, ""},
                      EndpointCase{"127.1.2.3:80", Endpoint{"127.1.2.3", 80}, ""},
                      EndpointCase{"localhost:9000", Endpoint{"127.0.0.1", 9000}, ""},
                      EndpointCase{"[::1]:8080", Endpoint{"::1", 8080}, ""},
                      EndpointCase{"10.0.0.5:8080", std::nullopt, "only loopback"},
                      EndpointCase{"example.com:80", std::nullopt, "only loopback"},
                      EndpointCase{"127.0.0.1", std::nullopt, "HOST:PORT"},
                      EndpointCase{"127.0.0.1:0", std::nullopt, "1 to 65535"},
                      EndpointCase{"127.0.0.1:70000", std::nullopt, "1 to 65535"},
                      EndpointCase{"127.0.0.1:80x", std::nullopt, "1 to 65535"}));

// A value without "=" is filed under the name and port passed as the second and third arguments;
// with "=", the left side supplies both and those arguments give way to it.
TEST(WebServerMap, PlainValueMapsTheConfiguredServerAndNamedValuesMapOthers) {
  WebServerMap map;
  std::string error;
  ASSERT_TRUE(map.add_option("127.0.0.1:18080", "rover-web.local", 80, &error)) << error;
  ASSERT_TRUE(map.add_option("telemetry.local:8000=127.0.0.2:18081", "rover-web.local", 80, &error)) << error;
  EXPECT_EQ(map.lookup("ROVER-WEB.local", 80), (Endpoint{"127.0.0.1", 18080})) << "names ignore case";
  EXPECT_EQ(map.lookup("telemetry.local", 8000), (Endpoint{"127.0.0.2", 18081}));
  EXPECT_EQ(map.lookup("rover-web.local", 81), std::nullopt) << "the port is part of the key";
  EXPECT_FALSE(map.add_option("telemetry.local=127.0.0.1:1", "x", 80, &error));
  EXPECT_THAT(error, HasSubstr("NAME:PORT=HOST:PORT"));
  // The target of a named value is held to the same loopback rule as a plain endpoint.
  EXPECT_FALSE(map.add_option("a:1=192.168.1.1:80", "x", 80, &error));
  EXPECT_THAT(error, HasSubstr("only loopback"));
}

struct RssiListCase {
  const char* text;
  // One bad item refuses the whole list; there is no partial result.
  std::optional<std::vector<int>> expect;
};

class RssiListParse : public ::testing::TestWithParam<RssiListCase> {};

TEST_P(RssiListParse, ReadsCommaSeparatedReadings) {
  std::string error;
  const auto got = parse_rssi_list(GetParam().text, &error);
  EXPECT_EQ(got, GetParam().expect) << GetParam().text;
  if (!got) {
    // rover-sim puts the option's name in front; the message says what is wrong.
    EXPECT_THAT(error, HasSubstr("is not a reading in dBm"));
  }
}

// An empty item counts as a bad reading, whether the text is empty, ends in a comma or has two in
// a row. 5 and -200 are well-formed numbers but fall outside the accepted range; these rows don't
// pin its exact limits.
INSTANTIATE_TEST_SUITE_P(Cases, RssiListParse,
                         ::testing::Values(RssiListCase{"-62", std::vector<int>{-62}},
                                           RssiListCase{"-62,-55,-48", std::vector<int>{-62, -55, -48}},
                                           RssiListCase{"", std::nullopt}, RssiListCase{"-62,", std::nullopt},
                                           RssiListCase{"-62,,-50", std::nullopt},
                                           RssiListCase{"-62 dBm", std::nullopt}, RssiListCase{"5", std::nullopt},
                                           RssiListCase{"-200", std::nullopt}));

// Five reads from a list of two: the count goes up with each call, so it ends at 5 and not at 2,
// the length of the list.
TEST(ScriptedRssi, GivesTheReadingsInOrderThenTheLastOneForEver) {
  ScriptedRssi rssi({-70, -60});
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(rssi.read_rssi_dbm());
  EXPECT_EQ(got, (std::vector<int>{-70, -60, -60, -60, -60}));
  EXPECT_EQ(rssi.readings_taken(), 5u);
}

struct StatusCase {
  const char* answer;
  // 0 stands for "no status could be read".
  int status;
};

class HttpStatusOf : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatusOf, ReadsTheStatusLine) { EXPECT_EQ(http_status_of(GetParam().answer), GetParam().status); }

// "HTTP/1.1 20" is an answer cut off inside its status, and it must give 0 rather than 20, so that
// a half-received line isn't taken for a result.
INSTANTIATE_TEST_SUITE_P(Cases, HttpStatusOf,
                         ::testing::Values(StatusCase{"HTTP/1.1 200 OK\r\n", 200},
                                           StatusCase{"HTTP/1.0 404 Not Found\r\n\r\n", 404},
                                           StatusCase{"HTTP/1.1 20", 0}, StatusCase{"", 0},
                                           StatusCase{"<html>1>3", 0}, StatusCase{"HTTP/1.1 2x0 OK", 0}));

}  // namespace
}  // namespace sim::wifly
