// Strict parsing of query and body values: what a robot or a form may send.
#include <gtest/gtest.h>

#include "listen_address.h"
#include "query_value.h"

namespace rover::web {
namespace {

// Checks, text by text, functions that turn raw text into typed values or judge its form. A text
// that is wrong in one place is refused whole, so no valid beginning is taken from it. Rows pair a
// text with its expected result, where std::nullopt means refusal. The functions are called
// directly and share no state, so the order of the rows does not matter.
struct IntegerCase {
  const char* text;
  std::int64_t min, max;
  std::optional<std::int64_t> expected;
};

TEST(ParseInteger, AcceptsOnlyPlainDecimalsWithinRange) {
  // Both bounds are inclusive: with -128 to 0, "-128" passes and "-129" does not. Leading zeros
  // stay decimal, so "007" is 7. The twenty nines do not fit std::int64_t and must be refused, not
  // wrapped or clamped.
  const IntegerCase cases[] = {
      {"0", 0, 4, 0},          {"4", 0, 4, 4},       {"5", 0, 4, std::nullopt},  {"-1", 0, 4, std::nullopt},
      {"-62", -128, 0, -62},   {"-128", -128, 0, -128}, {"-129", -128, 0, std::nullopt},
      {"", 0, 4, std::nullopt}, {"-", 0, 4, std::nullopt}, {"+1", 0, 4, std::nullopt}, {" 1", 0, 4, std::nullopt},
      {"1 ", 0, 4, std::nullopt}, {"1.0", 0, 4, std::nullopt}, {"0x1", 0, 4, std::nullopt},
      {"3x", 0, 4, std::nullopt}, {"--5", -9, 9, std::nullopt}, {"007", 0, 9, 7},
      {"99999999999999999999", 0, 4, std::nullopt}, {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
      {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_integer(c.text, c.min, c.max), c.expected) << "'" << c.text << "'";
  }
}

TEST(Ipv4Text, DottedQuadsOnly) {
  for (const char* good : {"0.0.0.0", "192.168.1.20", "255.255.255.255", "10.0.0.1"}) {
    EXPECT_TRUE(is_ipv4_text(good)) << good;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", "1..2.3", "a.b.c.d",
                          "1.2.3.4 ", "1.2.3.4/8"}) {
    EXPECT_FALSE(is_ipv4_text(bad)) << bad;
  }
}

TEST(ShortName, LettersDigitsAndFewMarks) {
  EXPECT_TRUE(is_short_name("qeltun"));
  EXPECT_TRUE(is_short_name("rover_2.a-b"));
  EXPECT_FALSE(is_short_name(""));
  EXPECT_FALSE(is_short_name("x'; DROP TABLE reports;--"));
  EXPECT_FALSE(is_short_name("a b"));
  // Each character here is allowed, so only the length of 33 can be the reason for the refusal.
  EXPECT_FALSE(is_short_name(std::string(33, 'a')));
}

TEST(ListenAddress, HostAndPort) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, int>> expected;
  };
  // Port 0 is accepted and 65536, one past the 16-bit range, is not. An IPv6 host needs brackets,
  // which the parsed host loses; without them "::1:80" does not show where the address ends.
  const Case cases[] = {
      {"127.0.0.1:8080", std::pair{std::string{"127.0.0.1"}, 8080}},
      {"localhost:0", std::pair{std::string{"localhost"}, 0}},
      {"[::1]:80", std::pair{std::string{"::1"}, 80}},
      {"127.0.0.1", std::nullopt},
      {":80", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:http", std::nullopt},
      {"::1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listen_address(c.text);
    // Stops on a mismatch, because the lines below read c.expected whenever parsed holds a value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.expected->first) << c.text;
      EXPECT_EQ(parsed->port, c.expected->second) << c.text;
    }
  }
}

TEST(ListenAddress, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "192.168.1.2", "10.0.0.1", "rover.example", "128.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace rover::web
