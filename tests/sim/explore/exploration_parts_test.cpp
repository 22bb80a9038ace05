// The exploration's parts that need no run: shifts as a report prints them and a replay
// reads them, the comparison of two runs' line traffic, the decoding of a transmit wait's
// flag load, and the image's places found by symbol.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "hang_watchdog.h"
#include "image_places.h"
#include "run_comparison.h"
#include "shift.h"

namespace {

using namespace sim::explore;

// The text is the link between a report and a replay, so each shift must come back equal,
// including a negative amount, a large one and zero.
TEST(ExplorationShift, TextRoundTripsAndBadTextIsRefused) {
  const Shift shifts[] = {{ShiftKind::Tick, 26322976151, -3210}, {ShiftKind::Tick, 1, 451415170},
                          {ShiftKind::Device, 1, 776553}, {ShiftKind::Tick, 0, 0}};
  for (const auto& s : shifts) {
    const auto back = parse_shift(s.text());
    ASSERT_TRUE(back) << s.text();
    EXPECT_EQ(*back, s) << s.text();
  }
  EXPECT_EQ((Shift{ShiftKind::Tick, 26322976151, -3210}.text()), "tick@26322976151:-3210");
  // The description converts the amount into cycles at ten to one: -3210 becomes -321.
  EXPECT_NE((Shift{ShiftKind::Tick, 10, -3210}.description()).find("-321 cycles"), std::string::npos);
  // Besides missing or malformed parts, this refuses a negative amount for a device shift,
  // although a tick shift may have one, and a negative number before the colon for a tick.
  for (const char* bad : {"", "tick", "tick@", "tick@12", "tick@12:", "tick@:5", "tick@x:5", "tick@12:5x",
                          "device@12:-5", "tock@12:5", "tick@-1:5"})
    EXPECT_FALSE(parse_shift(bad)) << bad;
}

TEST(ExplorationComparison, APrefixIsNoDivergenceAndTheFirstDifferenceIsFound) {
  struct Case {
    const char *a, *b;
    // Index 0 is a real difference, as in "xbc" against "abc", so a caller has to ask whether
    // there is a value and not whether it is non-zero.
    std::optional<std::size_t> at;
  };
  // Bytes are compared and not lines: "ab\r\nc" and "ab\nc" part at index 2, where a carriage
  // return meets a line feed.
  const Case cases[] = {
      {"abc", "abc", std::nullopt}, {"abc", "abcdef", std::nullopt}, {"", "x", std::nullopt},
      {"abc", "abd", 2},            {"xbc", "abc", 0},               {"ab\r\nc", "ab\nc", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(first_difference(c.a, c.b), c.at) << c.a << " / " << c.b;
}

TEST(ExplorationComparison, LinesInAnotherOrderAreToldFromOtherContent) {
  const std::string base = "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\n";
  struct Case {
    const char* what;
    std::string run;
    DivergenceKind kind;
  };
  // In the second row "one" moved behind "three" and the run stops at "ei"; the cut-off tail must
  // not turn a change of order into one of content. A missing line is a change of content even
  // though the remaining lines keep their order.
  const Case cases[] = {
      {"two lines swapped", "one\r\nthree\r\ntwo\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\n",
       DivergenceKind::Order},
      {"a line later, the run cut off sooner", "two\r\nthree\r\none\r\nfour\r\nfive\r\nsix\r\nseven\r\nei",
       DivergenceKind::Order},
      {"a line says something else", "one\r\ntwo\r\nthree\r\nfour\r\nFIVE\r\nsix\r\nseven\r\neight\r\nnine\r\n",
       DivergenceKind::Content},
      {"a line is missing", "one\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\nnine\r\n", DivergenceKind::Content},
      {"too few lines to tell", "owt\r\n", DivergenceKind::Content},
  };
  for (const auto& c : cases) EXPECT_EQ(divergence_kind(base, c.run), c.kind) << c.what;
}

TEST(ExplorationComparison, StreamsTravelAsHexAndShowEscaped) {
  // The length is given because the bytes are raw data; 8 counts each escape as one byte and
  // leaves out the terminator.
  const std::string bytes("A\r\n\x01*\\z\xff", 8);
  EXPECT_EQ(unhex(hex(bytes)), bytes);
  EXPECT_EQ(hex("A\x01"), "4101");
  // A backslash in the data is shown as \x5c, so it can't be mistaken for the start of an escape.
  EXPECT_EQ(escaped(bytes), "A\\r\\n\\x01*\\x5cz\\xff");
  // Both line endings count. The empty line is dropped, and so is "c", which has no line end yet.
  EXPECT_EQ(lines_of("a\r\n\r\nb\nc"), (std::vector<std::string>{"a", "b"}));
}

// Registers and memory as the watchdog reads them through the core.
class FakeCore final : public sim::cpu::CoreAccess {
 public:
  std::array<std::uint32_t, static_cast<std::size_t>(sim::cpu::CoreRegister::Count)> regs{};
  std::uint32_t code_at = 0x1000;
  // A 16-bit instruction fills the first two bytes, and the rows below leave the others zero.
  std::array<std::uint8_t, 4> code{};
  std::uint32_t read_register(sim::cpu::CoreRegister r) override { return regs[static_cast<std::size_t>(r)]; }
  void write_register(sim::cpu::CoreRegister r, std::uint32_t v) override { regs[static_cast<std::size_t>(r)] = v; }
  // Answers for reads that start exactly at the instruction and take at most four bytes. Anything
  // else fails, so a decoder that looks elsewhere gets no data.
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    if (address != code_at || out.size() > code.size()) return false;
    std::memcpy(out.data(), code.data(), out.size());
    return true;
  }
  bool write_memory(std::uint32_t, std::span<const std::uint8_t>) override { return false; }
  sim::Nanos now() override { return 0; }
  bool in_handler() override { return false; }
  void end_run(sim::cpu::RunEnd) override {}
};

TEST(ExplorationWatchdog, TheWaitsFlagLoadIsDecodedFromItsInstruction) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 4> code;
    int base_register;
    std::optional<std::uint32_t> address;
  };
  // The address is the base register plus the offset in the instruction: 0x10000045 + 5 gives
  // 0x1000004A, and + 0x12 gives 0x10000057. A word load and a load relative to the pc are
  // refused, although their base register is filled in too.
  const Case cases[] = {
      {"ldrb r3, [r7, #0]", {0x3B, 0x78, 0, 0}, 7, 0x10000045},
      {"ldrb r3, [r6, #5]", {0x73, 0x79, 0, 0}, 6, 0x1000004A},
      {"ldrb.w r3, [r8, #0x12]", {0x98, 0xF8, 0x12, 0x30}, 8, 0x10000057},
      {"ldr r3, [r7, #0] (not a byte load)", {0x3B, 0x68, 0, 0}, 7, std::nullopt},
      {"ldrb.w r3, [pc, #4] (not a flag)", {0x9F, 0xF8, 0x04, 0x30}, 15, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new core for each row, so that a base register set for one row can't make the next one
    // pass.
    FakeCore core;
    core.code = c.code;
    core.regs[static_cast<std::size_t>(c.base_register)] = 0x10000045;
    EXPECT_EQ(flag_load_address(core.code_at, core), c.address) << c.what;
  }
}

TEST(ExplorationImagePlaces, TheImagesFlagsPollAndHandlersAreFoundByName) {
  const auto image = sim::cpu::FirmwareImage::load(ROVER_FIRMWARE_ELF);
  const ImagePlaces places(image);
  // Byte flags may sit at odd addresses: each keeps its own (no Thumb bit cleared off it).
  std::set<std::uint32_t> addresses;
  for (const auto& f : places.flags()) {
    addresses.insert(f.address);
    // Compares pointers, so the lookup must return the very element of the list and not an equal
    // copy.
    EXPECT_EQ(places.flag_at(f.address), &f);
    EXPECT_EQ(f.address, image.symbol(f.name)->address);
  }
  EXPECT_EQ(places.flags().size(), 3u);
  // The set drops duplicates, so three addresses from three flags means that no two share one.
  EXPECT_EQ(addresses.size(), 3u);
  const auto poll = places.function("PlatformPoll");
  ASSERT_TRUE(poll);
  // For code the Thumb bit does have to go: a function's range starts at its even address.
  EXPECT_EQ(poll->begin % 2, 0u);
  EXPECT_TRUE(places.in_poll(poll->begin));
  // Vector 15 lies at byte 60 of the table. Its entry has the Thumb bit set, which is cleared
  // before the lookup.
  EXPECT_TRUE(places.handler_entry(image.word(4 * 15) & ~1u));  // SysTick's handler
  EXPECT_FALSE(places.handler_entry(poll->begin));
  const auto send = places.function("UARTSend");
  ASSERT_TRUE(send);
  // rfind from position 0 succeeds just at the start of the text, so the description must begin
  // with the function's name; the offset into it follows in hex.
  EXPECT_EQ(places.describe(send->begin + 4).rfind("UARTSend(", 0), 0u);
  EXPECT_NE(places.describe(send->begin + 4).find("+0x4 ("), std::string::npos);
}

}  // namespace
