// The cycle costs of straight-line code, one row per instruction class, each with the
// Cortex-M3 TRM's figure (r2p1, 3.3: table 3-1 and the load/store pairing rules) beside
// the model's. A row of several instructions is their total; "+P" rows include the
// 2-cycle refill the core adds after a taken branch or a load to the PC.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/cpu/cycle_costs.h"

namespace {

std::vector<std::uint8_t> bytes(const std::vector<std::uint16_t>& halfwords) {
  std::vector<std::uint8_t> out;
  for (auto h : halfwords) {
    out.push_back(static_cast<std::uint8_t>(h));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

TEST(CycleCosts, EachInstructionClassCostsWhatTheTrmGives) {
  struct Row {
    const char* code;
    std::vector<std::uint16_t> halfwords;
    std::uint32_t refill;  // the core's refill after it (a taken branch, a load to the PC)
    std::uint32_t cycles;
    const char* trm;
  };
  const Row rows[] = {
      {"movs r0, #1", {0x2001}, 0, 1, "MOV 1"},
      {"adds r0, r1, r2", {0x1888}, 0, 1, "ADD 1"},
      {"muls r0, r1, r0", {0x4348}, 0, 1, "MUL 1"},
      {"mla r0, r1, r2, r3", {0xFB01, 0x3002}, 0, 2, "MLA 2"},
      {"umull r0, r1, r2, r3", {0xFBA2, 0x0103}, 0, 3, "UMULL 3 to 5 (by the operands: the least here)"},
      {"udiv r0, r1, r2", {0xFBB1, 0xF0F2}, 0, 2, "UDIV 2 to 12 (by the operands: the least here)"},
      {"ldr r0, [r1]", {0x6808}, 0, 2, "LDR 2"},
      {"ldr r0, [r1]; ldr r2, [r3]", {0x6808, 0x681A}, 0, 3, "LDR; LDR, independent: 3"},
      {"ldr r0, [r1]; ldr r1, [r0]", {0x6808, 0x6801}, 0, 4, "LDR; LDR through its result: not pipelined, 4"},
      {"adds r1, #4; ldr r0, [r1]", {0x3104, 0x6808}, 0, 4, "ALU result as the address: 1 + 2 + 1 stall"},
      {"str r0, [r1]; nop", {0x6008, 0xBF00}, 0, 2, "STR Rx,[Ry,#imm] always 1; NOP 1"},
      {"str r0, [r1, r2]", {0x5088}, 0, 2, "STR with a register offset 2"},
      {"ldr r0, [r1, r2]; str r0, [r3, #20]", {0x5888, 0x6158}, 0, 3, "LDR; STR of what it loaded: 3"},
      {"str r0, [r1, r2]; ldr r2, [r3]", {0x5088, 0x681A}, 0, 4, "nothing pipelines after a store: 2 + 2"},
      {"ldmia r1!, {r2, r3}", {0xC90C}, 0, 3, "LDM 1 + N"},
      {"push {r4, r5, lr}", {0xB530}, 0, 4, "PUSH 1 + N"},
      {"ldrd r2, r3, [r0]", {0xE9D0, 0x2300}, 0, 3, "LDRD 1 + N"},
      {"ldr pc, [r0]", {0xF8D0, 0xF000}, 2, 5, "LDR PC at least 5"},
      {"tbb [r0, r1]", {0xE8D0, 0xF001}, 2, 6, "TBB at least 6"},
      {"b (taken)", {0xE7FE}, 2, 3, "B 1 + P (P 1 to 3)"},
  };
  sim::cpu::CycleCosts costs;
  for (const auto& r : rows) {
    const auto code = bytes(r.halfwords);
    EXPECT_EQ(costs.block_cycles(code, 0x100) + r.refill, r.cycles) << r.code << "; the TRM: " << r.trm;
  }
}

// The long multiplies and the divides by their operands' values, the TRM's figure beside
// each (3.3.1, table 3-1: "ABS(inputs) < 64K terminates early"; MULL 3 to 5, MLAL 4 to 7,
// the signed MLAL a cycle longer; divides 2 to 12 by early termination).
TEST(CycleCosts, MultipliesLongAndDividesCostByTheirOperands) {
  using K = sim::cpu::CycleCosts::OperandTimed;
  struct Row {
    const char* what;
    K kind;
    std::uint32_t rn, rm;
    std::uint32_t cycles;
    const char* trm;
  };
  const Row rows[] = {
      {"umull 1000 x 2000", K::Umull, 1000, 2000, 3, "both below 64K: 3, the least"},
      {"umull 70000 x 2000", K::Umull, 70000, 2000, 4, "one of 64K or more: between"},
      {"umull 0xFFFFFFFF x 0x10000", K::Umull, 0xFFFFFFFF, 0x10000, 5, "both of 64K or more: 5, the most"},
      {"smull -5 x -70000", K::Smull, 0xFFFFFFFB, static_cast<std::uint32_t>(-70000), 4, "by ABS: one large, 4"},
      {"umlal 3 x 4", K::Umlal, 3, 4, 4, "MLAL 4 at least"},
      {"umlal large x large", K::Umlal, 0x80000000, 0x80000000, 6, "unsigned MLAL 6 at most"},
      {"smlal 3 x 4", K::Smlal, 3, 4, 5, "signed MLAL a cycle longer than unsigned"},
      {"smlal -0x7FFFFFFF x 0x7FFFFFFF", K::Smlal, 0x80000001, 0x7FFFFFFF, 7, "MLAL 7 at most"},
      {"udiv 5 / 7", K::Udiv, 5, 7, 2, "quotient 0: 2, the least"},
      {"udiv 5 / 0", K::Udiv, 5, 0, 2, "by zero (no trap): 2"},
      {"udiv 100 / 7", K::Udiv, 100, 7, 4, "a 5-bit quotient: early"},
      {"udiv 0x10000 / 3", K::Udiv, 0x10000, 3, 7, "a 16-bit quotient: about half"},
      {"udiv 0xFFFFFFFF / 1", K::Udiv, 0xFFFFFFFF, 1, 12, "a 32-bit quotient: 12, the most"},
      {"sdiv -0x80000000 / 1", K::Sdiv, 0x80000000, 1, 12, "by magnitudes: 12"},
      {"sdiv -100 / 7", K::Sdiv, static_cast<std::uint32_t>(-100), 7, 4, "by magnitudes, as 100 / 7"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(sim::cpu::CycleCosts::operand_cycles(r.kind, r.rn, r.rm), r.cycles) << r.what << "; the TRM: " << r.trm;
}

// Which registers the timing reads, as the instructions encode them.
TEST(CycleCosts, TheOperandTimedInstructionsAreFoundWithTheirSourceRegisters) {
  using K = sim::cpu::CycleCosts::OperandTimed;
  struct Row {
    const char* code;
    std::vector<std::uint16_t> halfwords;
    K kind;
    std::uint8_t rn, rm;
  };
  const Row rows[] = {
      {"udiv r0, r1, r2", {0xFBB1, 0xF0F2}, K::Udiv, 1, 2},
      {"sdiv r3, r4, r5", {0xFB94, 0xF3F5}, K::Sdiv, 4, 5},
      {"umull r0, r1, r2, r3", {0xFBA2, 0x0103}, K::Umull, 2, 3},
      {"smull r4, r5, r6, r7", {0xFB86, 0x4507}, K::Smull, 6, 7},
      {"umlal r0, r1, r8, r9", {0xFBE8, 0x0109}, K::Umlal, 8, 9},
      {"smlal r0, r1, r2, r3", {0xFBC2, 0x0103}, K::Smlal, 2, 3},
      {"mla r0, r1, r2, r3 (fixed 2)", {0xFB01, 0x3002}, K::None, 0, 0},
  };
  sim::cpu::CycleCosts costs;
  for (const auto& r : rows) {
    const auto t = costs.operand_timing(bytes(r.halfwords), 0x100);
    EXPECT_EQ(t.kind, r.kind) << r.code;
    if (r.kind == K::None) continue;
    EXPECT_EQ(t.rn, r.rn) << r.code;
    EXPECT_EQ(t.rm, r.rm) << r.code;
  }
}

}  // namespace
