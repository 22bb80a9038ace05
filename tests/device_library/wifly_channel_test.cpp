// The WiFly command channel on port 0: the bytes of each send, the receive window's
// timing and capture, the reply log line and the start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/wifly/wifly_module.h"
#include "wifly_fixture.h"

namespace wifly_test {
namespace {

using ::testing::StartsWith;

// Looks at the full BUFSIZE bytes, so text left behind a leading NUL still counts as not cleared.
bool all_zero(const char* buffer) { return std::all_of(buffer, buffer + BUFSIZE, [](char c) { return c == 0; }); }

TEST_F(WiflyDriverTest, ComandSendsTheTextWithCrLfAndClearsAllThreeBuffers) {
  ScriptedModule module;
  plug(module);
  snprintf(buffTx, BUFSIZE, "show rssi");
  buffRx[0] = 'r';
  // Index 5 sits behind five zero bytes, so a clear that stopped at the first NUL would leave this
  // mark and fail the check.
  buffLog[5] = 'l';
  WiflyComand(0, buffTx);
  WiflyDelayMs(5);  // the last byte's frame
  EXPECT_EQ(module.text(), "show rssi\r\n");
  EXPECT_TRUE(all_zero(buffTx) && all_zero(buffRx) && all_zero(buffLog));
}

TEST_F(WiflyDriverTest, ConsolaSendsExactlyThreeDollars) {
  ScriptedModule module;
  plug(module);
  WiflyConsola(0);
  WiflyDelayMs(5);
  EXPECT_EQ(module.text(), "$$$");
  EXPECT_TRUE(all_zero(buffTx));
}

TEST_F(WiflyDriverTest, ComandCutsATextThatWouldNotFitWithItsLineEnd) {
  ScriptedModule module;
  plug(module);
  // Fills the buffer with the longest string it can hold, 319 characters and a NUL, which leaves
  // no room for CR LF. The text has to shrink to WiflyMaxComand so that the line end still goes
  // out.
  std::memset(buffTx, 'a', BUFSIZE - 1);
  buffTx[BUFSIZE - 1] = '\0';
  WiflyComand(0, buffTx);
  // At 9600 baud a byte takes about 1.04 ms, so even 320 bytes need about 333 ms.
  WiflyDelayMs(400);
  EXPECT_EQ(module.text(), std::string(WiflyMaxComand, 'a') + "\r\n");
}

// The count and the text are separate expectations because they can differ: the count wraps at
// BUFSIZE, while the text ends at its first NUL.
struct WindowCase {
  const char* name;
  std::string reply;
  std::uint32_t count;
  std::string text;
};

class WiflyWindowTest : public WiflyDriverTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WiflyWindowTest, CapturesWhatArrivesAndLastsExactlyItsTime) {
  const WindowCase& c = GetParam();
  ScriptedModule module;
  plug(module);
  if (!c.reply.empty()) module.say_in(10 * kMs, c.reply);
  const sim::Nanos t0 = now();
  // The longest row, 330 bytes, takes about 343 ms after its 10 ms delay, so it ends well inside
  // the window.
  const std::uint32_t count = WiflyUART0scanf(buffRx, 1000);
  EXPECT_EQ(now() - t0, 1000 * kMs) << "a window never ends early or late";
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(std::string(buffRx), c.text);
  // After a wrap the bytes of the first lap still lie behind the new ones. With 330 bytes the
  // count is 10, and without a NUL at index 10 the old text would run on.
  EXPECT_EQ(buffRx[count], '\0');
  // 6 is binary 110: bit 0, the receive interrupt, is off and bit 1, transmit-empty, is on.
  EXPECT_EQ(board_.uart(0).ier(), 6u) << "reception closed, transmit-empty kept";
}

// Cycles through 26 characters so that a position can be recognised: from 'a', byte 320 is 'i'
// (320 % 26 = 8), which tells the last ten bytes of 330 from the first ten.
std::string bytes_from(char first, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + static_cast<int>(i % 26)));
  return s;
}

// The NUL row passes its length, 5, to the string constructor, which would otherwise stop at the
// NUL and send two bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WiflyWindowTest,
    ::testing::Values(WindowCase{"nothing", "", 0, ""}, WindowCase{"aok", "AOK\r\n", 5, "AOK\r\n"},
                      WindowCase{"exactly_320_wraps_to_empty", bytes_from('a', 320), 0, ""},
                      WindowCase{"330_keeps_the_last_10", bytes_from('a', 330), 10, bytes_from('a', 330).substr(320)},
                      WindowCase{"nul_ends_the_text_not_the_count", std::string("ab\0cd", 5), 5, "ab"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WiflyDriverTest, LogResponsePrintsOneLineAsTheFormatGivesIt) {
  ScriptedModule module;
  plug(module);
  // Scheduled beforehand because WiflyLogResponse spends the whole window inside the call. The
  // reply has 12 characters: 5 for "AOK" with its line end, 7 for the prompt and its blank.
  module.say_in(10 * kMs, "AOK\r\n<4.00> ");
  WiflyLogResponse(1000, 3);
  WiflyDelayMs(20);
  EXPECT_EQ(console(), "******** LOG Respuesta WiFly ******** : Hemos recibido 12 chars con: AOK\r\n<4.00>  \n");
  EXPECT_EQ(sizeAsk, 12u);
  EXPECT_EQ(std::string(buffRx), "AOK\r\n<4.00> ") << "the reply stays in buffRx";
}

TEST_F(WiflyDriverTest, LogResponseOfALongReplyKeepsTheWholeReplyOnTheConsole) {
  ScriptedModule module;
  plug(module);
  // 300 bytes stay below the wrap at 320, but the finished log line has 372 characters, more than
  // one BUFSIZE buffer holds.
  const std::string reply = bytes_from('A', 300);
  module.say_in(10 * kMs, reply);
  WiflyLogResponse(1000, 3);
  WiflyDelayMs(50);
  EXPECT_EQ(console(), "******** LOG Respuesta WiFly ******** : Hemos recibido 300 chars con: " + reply + " \n");
}

class PinRecorder final : public sim::PinListener {
 public:
  void on_pin_level(int port, int pin, bool high) override { edges.push_back({sim::machine().now(), port, pin, high}); }
  struct Edge {
    sim::Nanos t;
    int port, pin;
    bool high;
  };
  std::vector<Edge> edges;
};

TEST_F(WiflyDriverTest, InitPrintsItsLinesThenTheModulesStartUpTextAfterTheResetPulse) {
  sim::wifly::WiflyModuleConfig config;
  sim::wifly::WiflyModule module(config);
  PinRecorder pins;
  board_.attach(0, module);
  board_.attach_pin(0, 22, module);
  board_.attach_pin(0, 22, pins);
  // A mark that the start-up capture would not produce by chance, so a write to sizeAsk shows.
  sizeAsk = 77;
  const sim::Nanos t0 = now();
  WiflyInit(0, 9600);
  const sim::Nanos returned = now();
  WiflyDelayMs(5);  // the last console byte's frame
  const std::string head = "********** ARRANQUE DEL SISTEMA **********\r\nRealizamos reset al Wifly: \r\n";
  EXPECT_THAT(console(), StartsWith(head));
  const std::string startup = console().substr(head.size());
  EXPECT_THAT(startup, StartsWith("wifly-GSX Ver 4.00"));
  EXPECT_TRUE(startup.ends_with("*READY*\r\n")) << startup;
  EXPECT_EQ(sizeAsk, 77u) << "the start-up capture's count is not kept";
  // Earlier edges may come from setting up the pin, so the pulse is taken from the last two. With
  // fewer than two, the index below would wrap around.
  ASSERT_GE(pins.edges.size(), 2u);
  const auto& low = pins.edges[pins.edges.size() - 2];
  const auto& high = pins.edges.back();
  EXPECT_FALSE(low.high);
  EXPECT_TRUE(high.high);
  EXPECT_EQ(high.t - low.t, 1 * kMs) << "a 1 ms reset pulse";
  EXPECT_GE(low.t - t0, 3000 * kMs) << "the reset comes after the 3 s wait";
  // Then a 3 s window for the start-up text, and the print of what it caught.
  EXPECT_GT(returned - high.t, 3000 * kMs);
  // The 20 ms above the window leave room for printing the captured text.
  EXPECT_LT(returned - high.t, 3020 * kMs);
  EXPECT_EQ(board_.uart(0).ier(), 6u);
}

}  // namespace
}  // namespace wifly_test
