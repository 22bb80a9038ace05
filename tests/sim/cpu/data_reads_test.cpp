// The data reads decoded from Thumb code: which address a literal load reads, which
// register and offset any other load reads through, and what reads nothing.
#include "sim/cpu/data_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::cpu::DataRead;
using Kind = DataRead::Kind;

// One instruction with the decoding expected of it. Which fields count depends on kind: address is
// compared just for Fixed, base to shift just for Based, and a None row checks nothing but the
// kind, so the zeros and -1 in its other columns are fillers.
struct Case {
  const char* what;
  std::vector<std::uint16_t> halfwords;
  // The instruction's own address. It matters to the literal loads, whose result depends on the
  // PC; the other rows pass 0.
  std::uint32_t at;
  Kind kind;
  // Transfers made, not bytes: pop {r4, r5, pc} counts 3, ldrd 2 and a table branch 1.
  std::uint8_t accesses;
  std::uint32_t address;  // Fixed
  std::uint8_t base;      // Based
  // Signed distance from the base to the lowest address read. ldmdb of two registers starts at -8,
  // and a post-indexed load has 0 because the base moves after the read.
  std::int32_t offset;
  // Register number of the index, or -1 for none; 0 could not mean none, since it is r0.
  int index;
  // Left shift of the index register's value: 1 for tbh, whose entries are halfwords.
  std::uint8_t shift;
};

// Lays the halfwords out as they stand in memory, low byte first and the leading halfword of a
// 32-bit instruction first: {0xF8DF, 0x5123} becomes DF F8 23 51.
std::vector<std::uint8_t> bytes(const std::vector<std::uint16_t>& halfwords) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t h : halfwords) {
    out.push_back(static_cast<std::uint8_t>(h));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

TEST(DataReads, EachLoadFormReadsWhereTheArchitectureSays) {
  // The same ldr at 0x1000 and at 0x1002 reads 0x100C: the PC is 0x1004 or 0x1006, both align down
  // to 0x1004, and 8 is added. The wide load at 0x2002 goes from 0x2006 to 0x2004, then plus 0x123
  // to 0x2127.
  const Case cases[] = {
      // Literal: Align(PC, 4) plus or minus the offset; PC is the instruction's address + 4.
      {"ldr r3, [pc, #8] at a word", {0x4B02}, 0x1000, Kind::Fixed, 1, 0x100C, 0, 0, -1, 0},
      {"ldr r3, [pc, #8] at a halfword", {0x4B02}, 0x1002, Kind::Fixed, 1, 0x100C, 0, 0, -1, 0},
      {"ldr.w r5, [pc, #0x123]", {0xF8DF, 0x5123}, 0x2002, Kind::Fixed, 1, 0x2127, 0, 0, -1, 0},
      {"ldr.w r5, [pc, #-0x10]", {0xF85F, 0x5010}, 0x2000, Kind::Fixed, 1, 0x1FF4, 0, 0, -1, 0},
      {"ldrb.w r1, [pc, #3]", {0xF89F, 0x1003}, 0x400, Kind::Fixed, 1, 0x407, 0, 0, -1, 0},
      {"ldrsh.w r1, [pc, #2]", {0xF9BF, 0x1002}, 0x400, Kind::Fixed, 1, 0x406, 0, 0, -1, 0},
      {"ldrd r2, r3, [pc, #8]", {0xE9DF, 0x2302}, 0x400, Kind::Fixed, 2, 0x40C, 0, 0, -1, 0},
      // Through registers.
      {"ldr r1, [r2, #20]", {0x6951}, 0, Kind::Based, 1, 0, 2, 20, -1, 0},
      {"ldrb r1, [r2, #5]", {0x7951}, 0, Kind::Based, 1, 0, 2, 5, -1, 0},
      {"ldrh r1, [r2, #6]", {0x88D1}, 0, Kind::Based, 1, 0, 2, 6, -1, 0},
      {"ldr r1, [sp, #16]", {0x9904}, 0, Kind::Based, 1, 0, 13, 16, -1, 0},
      {"ldrsb r1, [r2, r3]", {0x56D1}, 0, Kind::Based, 1, 0, 2, 0, 3, 0},
      {"ldr.w r5, [r6, #0xFFF]", {0xF8D6, 0x5FFF}, 0, Kind::Based, 1, 0, 6, 0xFFF, -1, 0},
      {"ldr.w r5, [lr, #-16]", {0xF85E, 0x5C10}, 0, Kind::Based, 1, 0, 14, -16, -1, 0},
      {"ldrb.w r0, [lr, #1]! (pre-indexed)", {0xF81E, 0x0F01}, 0, Kind::Based, 1, 0, 14, 1, -1, 0},
      {"ldr.w r5, [lr], #4 (post-indexed: the base itself)", {0xF85E, 0x5B04}, 0, Kind::Based, 1, 0, 14, 0, -1, 0},
      {"ldrt r1, [r2, #3]", {0xF852, 0x1E03}, 0, Kind::Based, 1, 0, 2, 3, -1, 0},
      {"ldr.w r1, [r2, r3, lsl #2]", {0xF852, 0x1023}, 0, Kind::Based, 1, 0, 2, 0, 3, 2},
      {"pop {r4, r5, pc}", {0xBD30}, 0, Kind::Based, 3, 0, 13, 0, -1, 0},
      {"ldm r6!, {r4, r5}", {0xCE30}, 0, Kind::Based, 2, 0, 6, 0, -1, 0},
      {"ldmia.w r1, {r2-r4, lr}", {0xE891, 0x401C}, 0, Kind::Based, 4, 0, 1, 0, -1, 0},
      {"ldmdb r1, {r2, r3}", {0xE911, 0x000C}, 0, Kind::Based, 2, 0, 1, -8, -1, 0},
      {"ldrd r4, r5, [r6, #-8]", {0xE956, 0x4502}, 0, Kind::Based, 2, 0, 6, -8, -1, 0},
      {"ldrd r4, r5, [r6], #8 (post-indexed)", {0xE8F6, 0x4502}, 0, Kind::Based, 2, 0, 6, 0, -1, 0},
      {"ldrex r5, [r6, #8]", {0xE856, 0x5F02}, 0, Kind::Based, 1, 0, 6, 8, -1, 0},
      {"ldrexb r5, [r6]", {0xE8D6, 0x5F4F}, 0, Kind::Based, 1, 0, 6, 0, -1, 0},
      {"tbb [pc, r1]", {0xE8DF, 0xF001}, 0, Kind::Based, 1, 0, 15, 0, 1, 0},
      {"tbh [r2, r1, lsl #1]", {0xE8D2, 0xF011}, 0, Kind::Based, 1, 0, 2, 0, 1, 1},
      // Nothing read.
      {"pld [r6]", {0xF896, 0xF000}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"pld [pc, #4]", {0xF89F, 0xF004}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"pli [r6, #-4]", {0xF916, 0xFC04}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"str r1, [r2, #20]", {0x6151}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"strd r4, r5, [r6]", {0xE9C6, 0x4500}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"strex r0, r5, [r6]", {0xE846, 0x5000}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"push {r4, lr}", {0xB510}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"stmdb sp!, {r4, lr}", {0xE92D, 0x4010}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"adds r1, r2, r3", {0x18D1}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
      {"ldr.w r5, [pc] cut short", {0xF8DF}, 0, Kind::None, 0, 0, 0, 0, -1, 0},
  };
  for (const Case& c : cases) {
    // The checks below print just the values they compare, so this names the row that failed.
    SCOPED_TRACE(c.what);
    const auto code = bytes(c.halfwords);
    const DataRead r = sim::cpu::data_read_of(code, c.at);
    // Fatal, because the remaining fields are chosen by the expected kind and would mean nothing
    // under another one.
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == Kind::None) continue;
    EXPECT_EQ(r.accesses, c.accesses);
    // A literal load's address is already final, so no base or index is compared.
    if (c.kind == Kind::Fixed) {
      EXPECT_EQ(r.address, c.address);
      continue;
    }
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.shift, c.shift);
  }
}

TEST(DataReads, TheFirstAddressAddsTheShiftedIndex) {
  // Bytes in memory order: D2 E8 is the halfword 0xE8D2.
  const std::uint8_t tbh[] = {0xD2, 0xE8, 0x11, 0xF0};  // tbh [r2, r1, lsl #1]
  // The arguments are the values of the base and index registers: 0x1000 + (3 << 1) = 0x1006.
  // Without the shift it would be 0x1003.
  EXPECT_EQ(sim::cpu::data_read_of(tbh, 0).first(0x1000, 3), 0x1006u);
  const std::uint8_t ldmdb[] = {0x11, 0xE9, 0x0C, 0x00};  // ldmdb r1, {r2, r3}
  // No index register here, so the base and the offset of -8 alone give 0xFF8.
  EXPECT_EQ(sim::cpu::data_read_of(ldmdb, 0).first(0x1000, 0), 0xFF8u);
}

}  // namespace
