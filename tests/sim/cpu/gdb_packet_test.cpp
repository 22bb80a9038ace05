// The remote protocol's framing and encodings, byte for byte.
#include "sim/cpu/gdb_packet.h"

#include <gtest/gtest.h>

namespace {

using namespace sim::cpu::gdb;

// An escaped byte becomes } and the byte XOR 0x20, and the sum, modulo 256, runs over the bytes as
// sent.
TEST(GdbPacket, FramesCarryTheSumAndEscapeTheFourSpecialBytes) {
  struct Case {
    std::string payload, framed;
  };
  // For a#b the sum is 0x61 + 0x7d + 0x03 + 0x62 = 0x143, sent as 43. Its literal is split because
  // \x would otherwise take the b as another hex digit.
  const Case cases[] = {
      {"", "$#00"},
      {"OK", "$OK#9a"},
      {"S05", "$S05#b8"},
      {"a#b", "$a}\x03" "b#43"},
      {"$}*", "$}\x04}]}\x0a#e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.payload), c.framed) << c.payload;
}

TEST(GdbPacket, TheReaderTellsPacketsAcksAndInterruptsApart) {
  PacketReader r;
  // One feed holds four whole items and the start of a fifth; next() hands them out in order of
  // arrival.
  r.feed("+$g#67-\x03$m0,4");
  auto a = r.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Incoming::Kind::Ack);
  auto b = r.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, Incoming::Kind::Packet);
  EXPECT_EQ(b->payload, "g");
  EXPECT_EQ(r.next()->kind, Incoming::Kind::Nack);
  EXPECT_EQ(r.next()->kind, Incoming::Kind::Interrupt);
  EXPECT_FALSE(r.next());  // "$m0,4" is not complete yet
  // The reader kept the unfinished packet, so the sum alone completes it.
  r.feed("#fd");
  auto c = r.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, Incoming::Kind::Packet);
  EXPECT_EQ(c->payload, "m0,4");
}

TEST(GdbPacket, ABadSumIsABadPacketAndEscapesAreUndone) {
  PacketReader r;
  // The sum of g is 0x67, so 00 fails; the same reader must still accept the packet after it.
  r.feed("$g#00");
  EXPECT_EQ(r.next()->kind, Incoming::Kind::BadPacket);
  r.feed(frame("X1,3:}#*"));
  auto p = r.next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Incoming::Kind::Packet);
  EXPECT_EQ(p->payload, "X1,3:}#*");
}

TEST(GdbPacket, HexOfMemoryRegistersAndNumbers) {
  const std::uint8_t bytes[] = {0x00, 0x7f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(std::span(bytes)), "007fa5ff");
  EXPECT_EQ(from_hex("007fA5ff"), (std::vector<std::uint8_t>{0x00, 0x7f, 0xa5, 0xff}));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  // Registers travel in the target's byte order, low byte first, unlike the plain numbers
  // parse_number reads.
  EXPECT_EQ(register_hex(0x12345678), "78563412");
  EXPECT_EQ(register_value("78563412"), 0x12345678u);
  EXPECT_FALSE(register_value("785634"));
  EXPECT_EQ(parse_number("1a2B"), 0x1a2bu);
  EXPECT_FALSE(parse_number(""));
  // Nine digits do not fit in 32 bits.
  EXPECT_FALSE(parse_number("123456789"));
  EXPECT_FALSE(parse_number("-1"));
}

}  // namespace
