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
      {"umull r0, r1, r2, r3", {0xFBA2, 0x0103}, 0, 4, "UMULL 3 to 5 (by the operands)"},
      {"udiv r0, r1, r2", {0xFBB1, 0xF0F2}, 0, 7, "UDIV 2 to 12 (by the operands)"},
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

}  // namespace
