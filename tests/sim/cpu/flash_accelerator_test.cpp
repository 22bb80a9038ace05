// The flash model: wait states from FLASHCFG, the four line buffers, the read-ahead of the
// next line, and every read made faster than FLASHTIM allows reported.
#include "sim/cpu/flash_accelerator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::cpu::FlashAccelerator;

TEST(FlashAccelerator, AFetchWaitsOnlyForALineNotBufferedAndNotReadAhead) {
  FlashAccelerator f;
  f.set_timing(0x403A, 100'000'000);  // FLASHTIM 4: five clocks a read
  EXPECT_EQ(f.wait_states(), 4u);
  struct Step {
    std::uint32_t first, last;
    std::uint32_t stall;
    const char* why;
  };
  const Step steps[] = {
      {0x100, 0x10E, 4, "a cold line"},
      {0x110, 0x11E, 0, "the next line, read ahead"},
      {0x100, 0x11E, 0, "both buffered"},
      {0x400, 0x402, 4, "a branch far away"},
      {0x800, 0x802, 4, "another"},
      {0xC00, 0xC02, 4, "a fourth line evicts the oldest"},
      {0x100, 0x102, 4, "evicted: read again"},
      {0x400, 0x402, 0, "still buffered"},
  };
  for (const auto& s : steps) EXPECT_EQ(f.fetch(s.first, s.last), s.stall) << s.why;
}

TEST(FlashAccelerator, EveryReadFasterThanFlashtimAllowsIsReported) {
  struct Case {
    std::uint32_t flashcfg;
    std::uint32_t cclk_hz;
    bool too_fast;
    std::uint32_t max_hz;
  };
  const Case cases[] = {
      {0x303A, 4'000'000, false, 80'000'000},     // reset value, internal oscillator
      {0x303A, 100'000'000, true, 80'000'000},    // reset value at 100 MHz
      {0x403A, 100'000'000, false, 100'000'000},  // FLASHTIM 4
      {0x003A, 20'000'000, false, 20'000'000},
      {0x003A, 20'000'001, true, 20'000'000},
      {0x503A, 120'000'000, false, 0},            // FLASHTIM 5: any clock
  };
  for (const auto& c : cases) {
    FlashAccelerator f;
    std::vector<std::uint32_t> reported;
    f.set_violation_listener([&reported](std::uint32_t line) { reported.push_back(line); });
    f.set_timing(c.flashcfg, c.cclk_hz);
    EXPECT_EQ(f.too_fast(), c.too_fast) << std::hex << c.flashcfg << " at " << std::dec << c.cclk_hz;
    EXPECT_EQ(f.max_clock_hz(), c.max_hz);
    f.fetch(0x200, 0x21E);  // two lines read
    f.fetch(0x200, 0x202);  // buffered: no read
    EXPECT_EQ(reported, c.too_fast ? (std::vector<std::uint32_t>{0x200, 0x210}) : std::vector<std::uint32_t>{});
  }
}

}  // namespace
