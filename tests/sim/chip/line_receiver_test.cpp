// A device's receiver against senders off its rate: which rates it takes every byte at,
// and what it makes of the others (framing errors, wrong bits), at several phases of its
// sample clock, for frames back to back and with idle line between them.
#include "sim/chip/line_receiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

using sim::LineFrame;
using sim::LineReceiver;
using sim::Nanos;
using sim::ReceiveOutcome;

struct Result {
  std::string received;  // the bytes the device gets (framing errors are dropped)
  std::set<ReceiveOutcome> outcomes;
  std::size_t decided = 0;  // bytes and lost frames, each once
};

// Sends `bytes` as 8N1 frames of `bit_ns` from `t0` with `gap_bits` of idle line after each,
// deciding at each frame's end as the chip's UART does, then once the line is idle for good.
Result Send(LineReceiver& rx, double bit_ns, double gap_bits, const std::string& bytes, Nanos t0) {
  Result r;
  auto take = [&](const std::vector<sim::ReceivedByte>& out) {
    for (const auto& b : out) {
      r.outcomes.insert(b.outcome);
      ++r.decided;
      if (b.outcome == ReceiveOutcome::kOk || b.outcome == ReceiveOutcome::kWrongBits)
        r.received.push_back(static_cast<char>(b.byte));
    }
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto start = static_cast<Nanos>(static_cast<double>(t0) + static_cast<double>(i) * (10 + gap_bits) * bit_ns);
    const LineFrame f = sim::make_line_frame(start, bit_ns, static_cast<std::uint8_t>(bytes[i]));
    rx.add(f);
    take(rx.decode(static_cast<Nanos>(f.end())));
  }
  take(rx.decode(t0 + 1'000'000'000));
  return r;
}

std::string AllByteValues() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

double BitNs(double baud) { return 1e9 / baud; }

enum class Expect {
  kEveryByte,            // all received as sent
  kFramingErrors,        // some dropped with a framing error
  kWrongBitsOnly,        // some wrong, none dropped: the stop samples fall in the idle line
  kFramingAndWrongBits,  // both
};

struct RateCase {
  const char* name;
  std::uint32_t receiver_baud;
  double sender_baud;
  double gap_bits;
  Expect expect;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

// The receiver samples mid-bit on a 16-tick clock, so the stop sample lies 9.5 to 9.5625 of
// its bits after the start edge: a sender up to 4.58 % fast (10 / 9.5625) or 5.26 % slow
// (9 / 9.5) is taken at every phase. The chip's 115200 is 120192.31 baud (divisor 13 at
// 25 MHz, +4.33 %) and its 9600 is 9645.06 (+0.47 %).
const RateCase kRates[] = {
    {"ExactRate", 115200, 115200, 0, Expect::kEveryByte},
    {"ChipsRateFor115200", 115200, 25e6 / (16 * 13), 0, Expect::kEveryByte},
    {"ChipsRateFor9600", 9600, 25e6 / (16 * 162), 0, Expect::kEveryByte},
    {"Divisor14Slow", 115200, 25e6 / (16 * 14), 0, Expect::kEveryByte},
    {"Fast4_5Percent", 115200, 115200 * 1.045, 0, Expect::kEveryByte},
    {"Slow5Percent", 115200, 115200 * 0.95, 0, Expect::kEveryByte},
    {"Fast5_5PercentBackToBack", 115200, 115200 * 1.055, 0, Expect::kFramingErrors},
    // With idle line after each frame a late stop sample still finds the line high.
    {"Fast5PercentWithGaps", 115200, 115200 * 1.05, 1, Expect::kEveryByte},
    {"Fast8PercentWithGaps", 115200, 115200 * 1.08, 2, Expect::kWrongBitsOnly},
    {"Slow6_5Percent", 115200, 115200 * 0.935, 0, Expect::kFramingAndWrongBits},
    {"Slow6_5PercentWithGaps", 115200, 115200 * 0.935, 3, Expect::kFramingAndWrongBits},
    {"Divisor12Fast", 115200, 25e6 / (16 * 12), 0, Expect::kFramingErrors},
};

class ReceiverRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ReceiverRate, TakesEveryByteOrFailsAsASampledReceiverDoes) {
  const RateCase c = GetParam();
  const std::string bytes = AllByteValues();
  // Several phases of the frames against the receiver's free-running sample clock.
  for (const Nanos t0 : {Nanos{1'000'000}, Nanos{1'000'137}, Nanos{1'000'271}, Nanos{1'000'409}}) {
    LineReceiver rx(c.receiver_baud);
    const Result r = Send(rx, BitNs(c.sender_baud), c.gap_bits, bytes, t0);
    const bool framing = r.outcomes.contains(ReceiveOutcome::kFramingError);
    const bool wrong = r.outcomes.contains(ReceiveOutcome::kWrongBits);
    switch (c.expect) {
      case Expect::kEveryByte:
        EXPECT_EQ(r.received, bytes) << "t0 " << t0;
        EXPECT_EQ(r.outcomes, std::set<ReceiveOutcome>{ReceiveOutcome::kOk}) << "t0 " << t0;
        EXPECT_EQ(r.decided, bytes.size()) << "t0 " << t0;
        break;
      case Expect::kFramingErrors:
        EXPECT_TRUE(framing) << "t0 " << t0;
        EXPECT_NE(r.received, bytes) << "t0 " << t0;
        break;
      case Expect::kWrongBitsOnly:
        EXPECT_TRUE(wrong) << "t0 " << t0;
        EXPECT_FALSE(framing) << "t0 " << t0;
        EXPECT_FALSE(r.outcomes.contains(ReceiveOutcome::kLost)) << "t0 " << t0;
        EXPECT_EQ(r.received.size(), bytes.size()) << "t0 " << t0;
        EXPECT_NE(r.received, bytes) << "t0 " << t0;
        break;
      case Expect::kFramingAndWrongBits:
        EXPECT_TRUE(framing) << "t0 " << t0;
        EXPECT_TRUE(wrong) << "t0 " << t0;
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, ReceiverRate, ::testing::ValuesIn(kRates),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// 8 % fast with idle line between frames: each sample lands one bit later from the middle
// of the frame on, so the receiver reads 0x00 as 0x80 and 0xFF still as 0xFF.
TEST(LineReceiver, AFastSenderShiftsTheLateSamplesIntoTheNextBit) {
  LineReceiver rx(115200);
  const Result r = Send(rx, BitNs(115200 * 1.08), 2, std::string("\x00\xFF", 2), 1'000'000);
  EXPECT_EQ(r.received, std::string("\x80\xFF", 2));
}

// A sender twice as fast: the receiver starts inside frames, and frames whose start bit it
// never saw are lost.
TEST(LineReceiver, AFrameWhoseStartIsNeverSeenIsLost) {
  LineReceiver rx(115200);
  const Result r = Send(rx, BitNs(230400), 0, std::string(8, 'U'), 1'000'000);
  EXPECT_TRUE(r.outcomes.contains(ReceiveOutcome::kLost));
}

// The stop sample of a fast sender's frame lies past the frame's end: it is decided only once
// the line is known that far, and then by what the line did in between.
TEST(LineReceiver, AStopSamplePastTheFrameWaitsForTheLine) {
  const double bit_ns = BitNs(115200 * 1.07);
  LineReceiver idle_after(115200);
  const LineFrame f = sim::make_line_frame(1'000'000, bit_ns, 0xFF);
  idle_after.add(f);
  EXPECT_TRUE(idle_after.decode(static_cast<Nanos>(f.end())).empty());
  ASSERT_GT(idle_after.pending_until(), f.end());
  const auto& decided = idle_after.decode(static_cast<Nanos>(idle_after.pending_until()) + 1);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].outcome, ReceiveOutcome::kOk);
  EXPECT_EQ(idle_after.pending_until(), 0);

  LineReceiver next_frame_follows(115200);
  next_frame_follows.add(f);
  EXPECT_TRUE(next_frame_follows.decode(static_cast<Nanos>(f.end())).empty());
  const LineFrame g = sim::make_line_frame(static_cast<Nanos>(std::ceil(f.end())), bit_ns, 0xFF);
  next_frame_follows.add(g);
  const auto& both = next_frame_follows.decode(static_cast<Nanos>(g.end()));
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both[0].outcome, ReceiveOutcome::kFramingError) << "the stop sample found the next start bit";
}

// A low pulse shorter than half a bit is no start: the check at mid-bit finds the line high.
TEST(LineReceiver, AGlitchIsAFalseStart) {
  LineReceiver rx(115200);
  LineFrame glitch{};
  glitch.start = 1'000'000;
  glitch.bit_ns = BitNs(115200) / 4;
  glitch.bits = 2;
  glitch.levels = 0b10;  // low for a quarter bit, then high
  rx.add(glitch);
  const LineFrame real = sim::make_line_frame(1'100'000, BitNs(115200), 'k');
  rx.add(real);
  std::vector<sim::ReceivedByte> all;
  for (const auto& b : rx.decode(static_cast<Nanos>(real.end()))) all.push_back(b);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].outcome, ReceiveOutcome::kLost) << "the glitch gave no byte";
  EXPECT_EQ(all[1].outcome, ReceiveOutcome::kOk);
  EXPECT_EQ(all[1].byte, 'k');
}

struct FrameCase {
  unsigned data_bits;
  bool odd_parity;
  unsigned stop_bits;
  std::uint8_t data;
  std::uint8_t bits;
  std::uint16_t levels;
};

class FrameShape : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameShape, LevelsAreStartDataParityStop) {
  const FrameCase c = GetParam();
  const LineFrame f = sim::make_line_frame(0, 1000, c.data, c.data_bits, c.odd_parity, c.stop_bits);
  EXPECT_EQ(f.bits, c.bits);
  EXPECT_EQ(f.levels, c.levels);
  EXPECT_DOUBLE_EQ(f.end(), c.bits * 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameShape,
                         ::testing::Values(FrameCase{8, false, 1, 0x41, 10, 0b1'01000001'0},
                                           FrameCase{8, false, 2, 0x00, 11, 0b11'00000000'0},
                                           FrameCase{7, true, 1, 0x41, 10, 0b1'1'1000001'0},  // two ones: parity 1
                                           FrameCase{7, true, 1, 0x43, 10, 0b1'0'1000011'0},
                                           FrameCase{5, false, 1, 0xFF, 7, 0b1'11111'0}),
                         [](const auto& param_info) {
                           const FrameCase& c = param_info.param;
                           return std::to_string(c.data_bits) + (c.odd_parity ? "O" : "N") +
                                  std::to_string(c.stop_bits) + "_" + std::to_string(c.data);
                         });

}  // namespace
