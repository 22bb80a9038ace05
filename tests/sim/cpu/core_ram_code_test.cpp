// Probes of code run from RAM, as small images of their own: a routine copied into the local
// SRAM or an AHB SRAM bank is costed and checked exactly as the same routine in the flash
// (without the flash's wait states, UM10360 5.1), also after it is rewritten at run time.
// The routine's figures are timed by DWT CYCCNT; the manuals' stand beside each check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_probe.h"

namespace {

using namespace core_test;

constexpr std::uint32_t kDwtCtrl = 0xE0001000;  // CYCCNT at +4
constexpr std::uint32_t kIcsr = 0xE000ED04, kPendSvSet = 1u << 28;
constexpr std::uint32_t kCfsr = 0xE000ED28;  // HFSR at +4
constexpr int kPendSvException = 14;
constexpr std::uint32_t kFlashRoutine = 0x200, kHandler = 0x240;
constexpr std::uint16_t kBlxR3 = 0x4798, kBxLr = 0x4770;

struct Place {
  const char* name;
  std::uint32_t routine;
};
// The flash first: what every RAM must equal.
const Place kPlaces[] = {
    {"flash", kFlashRoutine},
    {"local SRAM", sim::cpu::kSramBase + 0x1000},
    {"AHB SRAM bank 0", sim::cpu::kAhbSramBase + 0x100},
    {"AHB SRAM bank 1", sim::cpu::kAhbSramBase + 0x4000 + 0x100},
};

bool in_flash(const Place& place) { return place.routine < sim::cpu::kFlashSize; }

void enable_cyccnt(Program& p) {
  p.load(0, 0xE000EDFC);  // DEMCR.TRCENA
  p.load(1, 1u << 24);
  p.op(kStrR1ToR0);
  p.load(0, kDwtCtrl);  // CYCCNTENA
  p.op(movs(1, 1));
  p.op(kStrR1ToR0);
}

// Puts `code` at `at`: in the flash as the image's, in RAM by stores the image makes (r2, r3).
void place(Program& p, std::uint32_t at, const std::vector<std::uint16_t>& code) {
  if (at < sim::cpu::kFlashSize) {
    const std::uint32_t back = p.here();
    p.org(at);
    for (std::uint16_t h : code) p.op(h);
    p.org(back);
    return;
  }
  p.load(2, at);
  for (std::size_t i = 0; i < code.size(); i += 2) {
    const std::uint32_t high = i + 1 < code.size() ? code[i + 1] : kNop;
    p.load(3, code[i] | high << 16);
    p.op(str_word(3, 2, static_cast<int>(i / 2)));
  }
}

void call(Program& p, std::uint32_t routine) {
  p.load(3, routine | 1);
  p.op(kBlxR3);
}

// Times one instruction: CYCCNT (r0 the DWT) before and after it; r1 = the span.
std::vector<std::uint16_t> timed(std::uint16_t first, std::uint16_t second) {
  return {ldr_word(4, 0, 1), first, second, ldr_word(1, 0, 1), subs(1, 1, 4), kBxLr};
}

// Cortex-M3 TRM 3.3.1, table 3-1: UMULL 3 to 5, UMLAL 4 to 6 (a cycle more for each operand
// of 64K or more), UDIV 2 to 12 (early termination). The span is the first LDR (2) and the
// instruction; in the flash the routine's one line is fetched before it starts.
TEST(CoreRamCode, OperandTimedInstructionsTakeTheirCyclesFromEveryMemory) {
  struct Case {
    const char* what;
    std::uint16_t first, second;
    std::uint32_t rn, rm;
    std::uint32_t manual_cycles;
  };
  const Case cases[] = {
      {"udiv, quotient 0 (the TRM: 2)", 0xFBB6, 0xF5F7, 5, 7, 2},
      {"udiv, 32-bit quotient (the TRM: 12)", 0xFBB6, 0xF5F7, 0xFFFFFFFF, 1, 12},
      {"umull, both below 64K (the TRM: 3)", 0xFBA6, 0x5307, 1000, 2000, 3},
      {"umull, both 64K or more (the TRM: 5)", 0xFBA6, 0x5307, 0xFFFFFFFF, 0x10000, 5},
      {"umlal, both 64K or more (the TRM: 6)", 0xFBE6, 0x5307, 0xFFFFFFFF, 0x10000, 6},
  };
  for (const auto& where : kPlaces) {
    for (const auto& c : cases) {
      Program p;
      enable_cyccnt(p);
      place(p, where.routine, timed(c.first, c.second));
      p.load(6, c.rn);
      p.load(7, c.rm);
      p.load(0, kDwtCtrl);
      call(p, where.routine);
      emit_r1(p);
      p.op(kBranchToSelf);
      const auto probe = run_probe(p);
      ASSERT_TRUE(probe.result.reached_end_time()) << where.name << ": " << probe.result.describe();
      EXPECT_EQ(probe.words, (std::vector<std::uint32_t>{2u + c.manual_cycles})) << where.name << ": " << c.what;
    }
  }
}

// Code written at run time runs and is costed as it now is: the same place holds an ADD.W
// (1 cycle), then a UDIV with a 32-bit quotient (12), then the ADD.W again; each leaves its
// result in r5 (0, then 0xFFFFFFFF, then 0). A cost kept from the bytes first seen there
// would give 1, 1, 1.
TEST(CoreRamCode, CodeRewrittenAtRunTimeIsCostedAsItNowIs) {
  constexpr std::uint16_t kAddW[] = {0xEB06, 0x0507};  // add.w r5, r6, r7
  constexpr std::uint16_t kUdiv[] = {0xFBB6, 0xF5F7};  // udiv r5, r6, r7
  const std::uint16_t* versions[] = {kAddW, kUdiv, kAddW};
  const std::vector<std::uint32_t> manual = {2u + 1u, 0, 2u + 12u, 0xFFFFFFFF, 2u + 1u, 0};
  for (const auto& where : kPlaces) {
    if (in_flash(where)) continue;  // the flash is not written by the image
    Program p;
    enable_cyccnt(p);
    for (const std::uint16_t* v : versions) {
      place(p, where.routine, timed(v[0], v[1]));
      p.load(6, 0xFFFFFFFF);
      p.load(7, 1);
      p.load(0, kDwtCtrl);
      call(p, where.routine);
      emit_r1(p);
      p.op(0x4629);  // mov r1, r5
      emit_r1(p);
    }
    p.op(kBranchToSelf);
    const auto probe = run_probe(p);
    ASSERT_TRUE(probe.result.reached_end_time()) << where.name << ": " << probe.result.describe();
    EXPECT_EQ(probe.words, manual) << where.name << ": each version's span and result" << probe.errors;
  }
}

// A read of the flash waits for the accelerator's data buffer whatever memory the code runs
// from (UM10360 5.1): a line not in the buffer costs FLASHTIM (3 from reset) more than the
// same read of the SRAM.
TEST(CoreRamCode, AReadOfTheFlashWaitsForTheDataBufferFromEveryMemory) {
  constexpr std::uint32_t kFlashtimAtReset = 3, kFlashData = 0x500, kSramData = sim::cpu::kSramBase + 0x200;
  const auto span = [](const Place& where, std::uint32_t data) {
    Program p;
    enable_cyccnt(p);
    // ldr r5, [r6]; movs r3, #0 between the two CYCCNT reads
    place(p, where.routine, {ldr_word(4, 0, 1), ldr_word(5, 6, 0), movs(3, 0), ldr_word(1, 0, 1), subs(1, 1, 4), kBxLr});
    p.load(6, data);
    p.load(0, kDwtCtrl);
    call(p, where.routine);
    emit_r1(p);
    p.op(kBranchToSelf);
    const auto probe = run_probe(p);
    EXPECT_TRUE(probe.result.reached_end_time()) << where.name << ": " << probe.result.describe();
    return probe.words.size() == 1 ? probe.words[0] : 0u;
  };
  for (const auto& where : kPlaces) {
    const std::uint32_t from_sram = span(where, kSramData);
    ASSERT_NE(from_sram, 0u) << where.name;
    EXPECT_EQ(span(where, kFlashData) - from_sram, kFlashtimAtReset) << where.name;
  }
}

// LDRD and LDM need a word-aligned address whatever CCR.UNALIGN_TRP says (ARMv7-M A3.2.1):
// UsageFault UNALIGNED, escalated to HardFault (FORCED) while UsageFault is disabled, with
// the instruction's address stacked. An aligned one returns and the image emits 77.
TEST(CoreRamCode, AWordOnlyAccessNotWordAlignedFaultsInEveryMemory) {
  constexpr std::uint32_t kUnaligned = 1u << 24, kForced = 1u << 30;
  constexpr std::uint32_t kData = sim::cpu::kSramBase + 0x200;
  struct Case {
    const char* what;
    std::vector<std::uint16_t> instruction;
    std::uint32_t r0;
    bool faults;
  };
  const Case cases[] = {
      {"ldrd r2, r3, [r0] at an address 2 past a word", {0xE9D0, 0x2300}, kData + 2, true},
      {"ldm r0!, {r2, r3} at an address 2 past a word", {0xC80C}, kData + 2, true},
      {"ldrd r2, r3, [r0] word-aligned", {0xE9D0, 0x2300}, kData, false},
  };
  for (const auto& where : kPlaces) {
    for (const auto& c : cases) {
      Program p;
      p.org(kHandler);  // HardFault: IPSR, CFSR, HFSR, the stacked return address
      p.op(0xF3EF);     // mrs r1, ipsr
      p.op(0x8105);
      emit_r1(p);
      p.load(4, kCfsr);
      p.op(ldr_word(1, 4, 0));
      emit_r1(p);
      p.op(ldr_word(1, 4, 1));
      emit_r1(p);
      p.op(0x9906);  // ldr r1, [sp, #24]
      emit_r1(p);
      p.op(kBranchToSelf);
      p.vector(3, kHandler);
      p.org(kCode);
      std::vector<std::uint16_t> routine = c.instruction;
      routine.push_back(kBxLr);
      place(p, where.routine, routine);
      p.load(0, c.r0);
      call(p, where.routine);
      p.op(movs(1, 77));
      emit_r1(p);
      p.op(kBranchToSelf);
      const auto probe = run_probe(p);
      ASSERT_TRUE(probe.result.reached_end_time()) << where.name << ", " << c.what << ": " << probe.result.describe();
      const std::vector<std::uint32_t> chip =
          c.faults ? std::vector<std::uint32_t>{3, kUnaligned, kForced, where.routine} : std::vector<std::uint32_t>{77};
      EXPECT_EQ(probe.words, chip) << where.name << ", " << c.what;
    }
  }
}

// The local exclusive monitor (ARMv7-M A3.4.4): an exception taken between LDREX and STREX
// clears it, so the STREX writes nothing and gives 1; with none between it writes and gives 0.
TEST(CoreRamCode, AnExceptionBetweenLdrexAndStrexMakesItFailInEveryMemory) {
  constexpr std::uint32_t kPendSvHandler = 0x280, kWord = sim::cpu::kSramBase + 0x100;
  struct Case {
    const char* what;
    bool pend_between;
    std::uint32_t status, word;
  };
  const Case cases[] = {{"nothing between", false, 0, 9}, {"an exception taken between", true, 1, 5}};
  for (const auto& where : kPlaces) {
    for (const auto& c : cases) {
      Program p;
      p.org(kPendSvHandler);
      p.op(kBxLr);
      p.vector(kPendSvException, kPendSvHandler);
      p.org(kCode);
      std::vector<std::uint16_t> routine = {0xE854, 0x2F00};                 // ldrex r2, [r4]
      if (c.pend_between) routine.push_back(str_word(7, 6, 0));              // PendSV: taken at the next one
      routine.insert(routine.end(), {movs(1, 9), 0xE844, 0x1500, kBxLr});  // strex r5, r1, [r4]
      place(p, where.routine, routine);
      p.load(4, kWord);
      p.load(6, kIcsr);
      p.load(7, kPendSvSet);
      p.op(movs(1, 5));
      p.op(str_word(1, 4, 0));
      call(p, where.routine);
      p.op(0x4629);  // mov r1, r5
      emit_r1(p);
      p.op(0x6821);  // ldr r1, [r4]
      emit_r1(p);
      p.op(kBranchToSelf);
      const auto probe = run_probe(p);
      ASSERT_TRUE(probe.result.reached_end_time()) << where.name << ", " << c.what << ": " << probe.result.describe();
      EXPECT_EQ(probe.words, (std::vector<std::uint32_t>{c.status, c.word}))
          << where.name << ", " << c.what << ": the chip's STREX status and the word after it";
    }
  }
}

}  // namespace
