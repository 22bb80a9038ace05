// The reply parsers fed with arbitrary captures (seeded, so every run sees the same cases):
// no buffer is written past its end (the sanitizers watch), the log line shows the whole
// capture, and the result is what the shown text says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "protocol/command_code.h"
#include "telvora.h"
#include "wifly_fixture.h"

namespace wifly_test {
namespace {

using ::testing::HasSubstr;

// A capture made of the pieces the parsers look for, mixed with arbitrary bytes.
std::string arbitrary_capture(std::mt19937_64& rng) {
  static const char* const kPieces[] = {
      "RSSI=(", ROVER_PROTOCOL_COMMAND_MARKER, ")", "-", "S", "R", "62", "7", " ", "\r\n", "<4.00> ", "*OPEN*", "1",
      ">"};
  const std::size_t length = rng() % 420;
  std::string out;
  while (out.size() < length) {
    const auto pick = rng() % 20;
    if (pick < std::size(kPieces)) {
      out += kPieces[pick];
    } else if (pick == 19 && rng() % 8 == 0) {
      out.push_back('\0');
    } else {
      out.push_back(static_cast<char>(1 + rng() % 255));
    }
  }
  return out;
}

// What a receive window yields of `sent`: the bytes since the last wrap at 320, up to the
// first NUL, and their count.
std::pair<std::string, std::size_t> as_captured(const std::string& sent) {
  const std::size_t count = sent.size() % BUFSIZE;
  const std::string tail = sent.substr(sent.size() - count);
  return {tail.substr(0, tail.find('\0')), count};
}

class WiflyParserFuzz : public WiflyDriverTest {
 protected:
  std::mt19937_64 rng_{20261221};
};

TEST_F(WiflyParserFuzz, RssiOfArbitraryCaptures) {
  const std::string banner = "\r\n********** RSSI **********\r\n";
  for (int i = 0; i < 120; ++i) {
    const std::string sent = arbitrary_capture(rng_);
    const auto [text, count] = as_captured(sent);
    ScriptedModule module;
    plug(module);
    clear_console();
    module.reply("show rssi", sent, 5 * kMs);
    const int rssi = static_cast<int>(WiflyRssi());
    WiflyDelayMs(40);
    SCOPED_TRACE(::testing::PrintToString(sent));
    EXPECT_EQ(sizeAsk, count);
    const std::string log = console();
    ASSERT_TRUE(log.starts_with(banner));
    const std::string line = log.substr(banner.size());
    if (text.find_first_of("RS") == std::string::npos) {
      EXPECT_EQ(line, "No hemos recibido ninguna lectura del RSSI\n");
      EXPECT_EQ(rssi, 0);
    } else {
      ASSERT_TRUE(line.starts_with("El RSSI es: ") && line.ends_with("\n")) << line;
      const std::string shown = line.substr(12, line.size() - 13);
      EXPECT_LE(shown.size(), text.size());
      EXPECT_EQ(rssi, std::atoi(shown.c_str())) << "the result is the number the log line shows";
    }
    EXPECT_EQ(buffRx[0] | buffTx[0] | buffLog[0], 0);
  }
}

TEST_F(WiflyParserFuzz, FetchOfArbitraryAnswers) {
  for (int i = 0; i < 40; ++i) {
    const std::string sent = arbitrary_capture(rng_);
    const auto [text, count] = as_captured(sent);
    ScriptedModule module;
    plug(module);
    clear_console();
    module.reply("open", sent, 5 * kMs);
    const long dato = TelvoraGetDato();
    WiflyDelayMs(40);
    SCOPED_TRACE(::testing::PrintToString(sent));
    const std::string log = console();
    EXPECT_THAT(log, HasSubstr("hemos recibido " + std::to_string(count) + " chars con: " + text + " \n"))
        << "the whole capture is on the console";
    const std::size_t marker = text.find(protocol::kCommandMarker);
    if (marker == std::string::npos) {
      EXPECT_EQ(dato, TelvoraSinDato);
      EXPECT_THAT(log, HasSubstr("No hemos recibido ningun dato \n"));
    } else {
      EXPECT_EQ(dato, std::atoi(text.c_str() + marker + 2));
      EXPECT_THAT(log, HasSubstr("El dato recibido es: " + std::to_string(dato) + " \n"));
    }
  }
}

}  // namespace
}  // namespace wifly_test
