// Probes of the core's exactness, as small images of its own: when an interrupt is taken,
// what time a register read sees. Each probe writes the words it measured to the
// semihosting console (emit_r1), and the chip's figures stand beside the checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_probe.h"
#include "sim/cpu/cycle_costs.h"

namespace {

using namespace core_test;
using rover::test::kMs;

constexpr std::uint32_t kSysTick = 0xE000E010;  // CTRL; LOAD +4, VAL +8
constexpr std::uint32_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kPendSvSet = 1u << 28, kPendSvClear = 1u << 27;
constexpr int kSysTickException = 15, kPendSvException = 14;
// SysTick counts the core clock (CLKSOURCE 1): one count a cycle, here at the 4 MHz of the
// internal oscillator the chip starts on (a fixed 100 MHz would give 25).
constexpr std::uint32_t kSysTickCountsPerCycle = 1;

// A SysTick wrap due in the middle of a long straight run (one translated block of the
// library) is taken at the instruction where it falls due: the handler's first instruction
// reads VAL 12 cycles of entry (TRM 3.9: 12 cycles to the first instruction) plus that
// instruction's fetch after the wrap. Taken at the block's end it would be hundreds late.
TEST(CoreExactness, ASysTickDueInsideAStraightRunIsTakenAtTheInstruction) {
  Program p;
  constexpr std::uint32_t kLoad = 300 * kSysTickCountsPerCycle - 1;  // a wrap 300 cycles on
  constexpr std::uint32_t kHandler = 0x200, kRun = 0x400;
  p.load(0, kSysTick);
  p.load(1, kLoad);
  p.op(str_word(1, 0, 1));  // LOAD
  p.op(movs(1, 7));         // enable, interrupt, core clock
  p.op(str_word(1, 0, 0));
  p.branch(kRun);
  p.org(kHandler);
  p.op(ldr_word(1, 0, 2));  // VAL, first thing
  p.load(2, kLoad);
  p.op(subs(1, 2, 1));      // counts since the wrap
  emit_r1(p);
  p.op(kBranchToSelf);
  p.vector(kSysTickException, kHandler);
  p.org(kRun);
  for (int i = 0; i < 600; ++i) p.op(kNop);
  p.op(kBranchToSelf);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 1u);
  const std::uint32_t cycles = probe.words[0] / kSysTickCountsPerCycle;
  EXPECT_GE(cycles, 12u) << "the chip: 12 cycles of entry";
  EXPECT_LE(cycles, 20u) << "the chip: 12 cycles of entry, at most an instruction and a flash line more";
}

// Two reads of VAL 20 NOPs apart in one straight run see the time of each read.
TEST(CoreExactness, AReadSeesTheTimeOfItsInstruction) {
  Program p;
  p.load(0, kSysTick);
  p.load(1, 0x00FFFFFF);
  p.op(str_word(1, 0, 1));  // LOAD
  p.op(movs(1, 5));         // enable, core clock, no interrupt
  p.op(str_word(1, 0, 0));
  p.op(movs(3, 0));  // no store just before the read: its LDR is not pipelined with one
  p.op(ldr_word(4, 0, 2));
  for (int i = 0; i < 20; ++i) p.op(kNop);
  p.op(ldr_word(5, 0, 2));
  p.op(subs(1, 4, 5));
  emit_r1(p);
  p.op(kBranchToSelf);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 1u);
  // The first read (2 cycles, TRM: LDR 2) and 20 NOPs (1 each), plus flash wait states.
  EXPECT_GE(probe.words[0], 22u * kSysTickCountsPerCycle);
  EXPECT_LE(probe.words[0], 40u * kSysTickCountsPerCycle);
}

// A store that pends an exception (PENDSVSET) is followed by the exception at the next
// instruction: the handler finds that instruction's address stacked as the return address.
TEST(CoreExactness, AnExceptionPendedByAStoreIsTakenAtTheNextInstruction) {
  Program p;
  constexpr std::uint32_t kHandler = 0x200;
  p.load(0, kIcsr);
  p.load(1, kPendSvSet);
  p.op(kStrR1ToR0);
  const std::uint32_t next = p.op(movs(4, 1));
  for (int i = 0; i < 8; ++i) p.op(movs(4, 2));
  p.op(kBranchToSelf);
  p.org(kHandler);
  p.op(0x9906);  // ldr r1, [sp, #24]: the stacked return address
  emit_r1(p);
  p.op(kBranchToSelf);
  p.vector(kPendSvException, kHandler);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 1u);
  EXPECT_EQ(probe.words[0], next);
}

// An exception pended after PRIMASK was unmasked is taken at the instruction after the
// store that pends it, whichever instruction unmasked it: the handler finds that address
// stacked. Before the unmask the same exception was pending and masked (and then cleared),
// so the core saw the mask set within this very block; it must see it cleared after the
// unmask, or the exception would wait for the next block.
struct UnmaskCase {
  const char* name;
  std::vector<std::uint16_t> mask, unmask;
};

void PrintTo(const UnmaskCase& c, std::ostream* os) { *os << c.name; }

class CoreUnmask : public ::testing::TestWithParam<UnmaskCase> {};

TEST_P(CoreUnmask, AnExceptionPendedAfterTheUnmaskIsTakenAtTheNextInstruction) {
  Program p;
  constexpr std::uint32_t kHandler = 0x200;
  p.load(0, kIcsr);
  p.load(1, kPendSvSet);
  p.load(5, kPendSvClear);
  for (std::uint16_t h : GetParam().mask) p.op(h);
  p.op(kStrR1ToR0);
  for (int i = 0; i < 4; ++i) p.op(movs(4, 1));  // pending and masked: nothing taken here
  p.op(0x6005);                                  // str r5, [r0]: no longer pending
  for (std::uint16_t h : GetParam().unmask) p.op(h);
  p.op(movs(4, 2));
  p.op(kStrR1ToR0);
  const std::uint32_t next = p.op(movs(4, 3));
  for (int i = 0; i < 8; ++i) p.op(movs(4, 4));
  p.op(kBranchToSelf);
  p.org(kHandler);
  p.op(0x9906);  // ldr r1, [sp, #24]: the stacked return address
  emit_r1(p);
  p.op(kBranchToSelf);
  p.vector(kPendSvException, kHandler);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 1u);
  EXPECT_EQ(probe.words[0], next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreUnmask,
    ::testing::Values(
        UnmaskCase{"CpsidCpsie", {0xB672}, {0xB662}},  // cpsid i ... cpsie i
                                                       // movs r2, #1; msr PRIMASK, r2 ... movs r2, #0; msr PRIMASK, r2
        UnmaskCase{"MsrPrimask", {0x2201, 0xF382, 0x8810}, {0x2200, 0xF382, 0x8810}}),
    [](const ::testing::TestParamInfo<UnmaskCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// Late arrival (TRM 5.5.4): SysTick, of higher priority, falls due while PendSV is being
// stacked. Its handler runs first, as a return to thread mode (LR 0xFFFFFFF9), and PendSV
// tail-chains after it; nested, SysTick would see LR 0xFFFFFFF1.
TEST(CoreExactness, AHigherPriorityExceptionArrivingDuringStackingRunsFirst) {
  constexpr std::uint32_t kShpr3 = 0xE000ED20;
  constexpr std::uint32_t kSysTickHandler = 0x200, kPendSvHandler = 0x240;
  Program p;
  p.load(0, kShpr3);
  p.load(1, 0x00F00000);  // SysTick 0, PendSV 0xF0
  p.op(kStrR1ToR0);
  p.load(0, kSysTick);
  p.load(1, 8 * kSysTickCountsPerCycle - 1);  // the wrap 8 cycles after the enable
  p.op(str_word(1, 0, 1));
  p.load(2, kIcsr);
  p.load(3, kPendSvSet);
  p.op(movs(1, 7));
  p.op(str_word(1, 0, 0));  // enable: 2 cycles
  p.op(str_word(3, 2, 0));  // PendSV: 1 cycle (pipelined); its stacking takes the next 12
  p.op(movs(4, 1));
  p.op(kBranchToSelf);
  p.org(kSysTickHandler);
  p.op(movs(1, 0));
  p.op(str_word(1, 0, 0));  // SysTick off, and the wraps during its entry forgotten (PENDSTCLR)
  p.load(1, 1u << 25);
  p.op(str_word(1, 2, 0));
  p.op(0x4671);  // mov r1, lr
  emit_r1(p);
  p.op(0x4770);  // bx lr
  p.org(kPendSvHandler);
  p.op(movs(1, 14));
  emit_r1(p);
  p.op(kBranchToSelf);
  p.vector(kSysTickException, kSysTickHandler);
  p.vector(kPendSvException, kPendSvHandler);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  EXPECT_EQ(probe.words, (std::vector<std::uint32_t>{0xFFFFFFF9, 14})) << probe.result.trace_text << probe.errors;
}

}  // namespace

namespace {

// Code in the SRAM runs without the flash's wait states: from a CYCCNT read in the flash
// to one at the first instruction in SRAM are the load (2) and the BLX (1 + P, P 1 to 3;
// the model's refill 2), nothing for the SRAM line. Charged as a flash line it would be 3 more.
TEST(CoreExactness, CodeInSramHasNoFlashWaitStates) {
  constexpr std::uint32_t kSramCode = sim::cpu::kSramBase + 0x1000;
  Program p;
  p.load(0, 0xE000EDFC);  // DEMCR.TRCENA
  p.load(1, 1u << 24);
  p.op(kStrR1ToR0);
  p.load(0, 0xE0001000);  // DWT: CYCCNTENA
  p.op(movs(1, 1));
  p.op(kStrR1ToR0);
  p.load(2, kSramCode);
  p.load(3, 0x47706845);  // ldr r5, [r0, #4]; bx lr
  p.op(str_word(3, 2, 0));
  p.load(6, kSramCode | 1);
  p.op(movs(3, 0));
  p.op(ldr_word(4, 0, 1));  // CYCCNT before
  p.op(0x47B0);             // blx r6
  p.op(subs(1, 5, 4));
  emit_r1(p);
  p.op(kBranchToSelf);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 1u);
  EXPECT_EQ(probe.words[0], 2u + 1u + sim::cpu::kBranchRefillCycles);
}

}  // namespace

namespace {

// The local exclusive monitor (ARMv7-M A3.4.4): an exception entry or return between LDREX
// and STREX clears it, so the STREX writes nothing and gives 1, and the lost update a race
// would cause shows. Without one between them the STREX succeeds (0).
TEST(CoreExclusiveMonitor, AnExceptionEntryOrReturnBetweenLdrexAndStrexMakesItFail) {
  constexpr std::uint32_t kPendSvHandler = 0x200, kWord = sim::cpu::kSramBase + 0x100;
  constexpr std::uint16_t kLdrexR2R4[] = {0xE854, 0x2F00};    // ldrex r2, [r4]
  constexpr std::uint16_t kStrexR5R1R4[] = {0xE844, 0x1500};  // strex r5, r1, [r4]
  constexpr std::uint16_t kMovR1R5 = 0x4629, kLdrR1R4 = 0x6821, kBxLr = 0x4770;
  struct Case {
    const char* what;
    bool pend_between;      // PendSV taken between the LDREX and the STREX
    bool ldrex_in_handler;  // the LDREX in the handler: only the return comes between
    std::uint32_t status, word;
  };
  const Case cases[] = {
      {"nothing between", false, false, 0, 9},
      {"an exception taken between", true, false, 1, 5},
      {"the return from the handler that did the LDREX", true, true, 1, 5},
  };
  for (const auto& c : cases) {
    Program p;
    p.load(4, kWord);
    p.load(6, kIcsr);
    p.load(7, kPendSvSet);
    p.op(movs(1, 5));
    p.op(str_word(1, 4, 0));
    if (!c.ldrex_in_handler) {
      p.op(kLdrexR2R4[0]);
      p.op(kLdrexR2R4[1]);
    }
    if (c.pend_between) p.op(str_word(7, 6, 0));  // PendSV, taken at the next instruction
    p.op(movs(1, 9));
    p.op(kStrexR5R1R4[0]);
    p.op(kStrexR5R1R4[1]);
    p.op(kMovR1R5);
    emit_r1(p);
    p.op(kLdrR1R4);
    emit_r1(p);
    p.op(kBranchToSelf);
    p.org(kPendSvHandler);
    if (c.ldrex_in_handler) {
      p.op(kLdrexR2R4[0]);
      p.op(kLdrexR2R4[1]);
    }
    p.op(kBxLr);
    p.vector(kPendSvException, kPendSvHandler);
    const auto probe = run_probe(p);
    ASSERT_TRUE(probe.result.reached_end_time()) << c.what << ": " << probe.result.describe();
    EXPECT_EQ(probe.words, (std::vector<std::uint32_t>{c.status, c.word}))
        << c.what << ": the chip's STREX status and the word after it";
  }
}

}  // namespace

namespace {

// SysTick as the ARMv7-M ARM (B3.3) gives it, probed on the core: VAL holds while the
// counter is stopped and counts on from there when it starts again; any write to VAL
// clears it and COUNTFLAG; a write to LOAD takes effect at the next reload, not at once.
TEST(CoreSysTick, ValHoldsWhileStoppedAWriteClearsItAndLoadWaitsForTheReload) {
  constexpr std::uint32_t kMax = 0x00FFFFFF, kShortLoad = 1000, kLongLoad = 50000;
  constexpr std::uint16_t kMovR1R4 = 0x4621, kLslsR1R1By15 = 0x03C9, kBplBack3 = 0xD5FC;
  const auto nops = [](Program& p, int n) {
    for (int i = 0; i < n; ++i) p.op(kNop);
  };
  Program p;
  p.load(6, kSysTick);
  // Counting from LOAD, then stopped: two reads 20 cycles apart see the same value, a start
  // counts on from it.
  p.load(1, kMax);
  p.op(str_word(1, 6, 1));
  p.op(str_word(1, 6, 2));  // VAL: cleared
  p.op(movs(1, 5));
  p.op(str_word(1, 6, 0));
  nops(p, 20);
  p.op(movs(1, 4));
  p.op(str_word(1, 6, 0));  // stopped
  p.op(ldr_word(4, 6, 2));
  nops(p, 20);
  p.op(ldr_word(5, 6, 2));
  p.op(kMovR1R4);
  emit_r1(p);  // word 0: the held value
  p.op(subs(1, 4, 5));
  emit_r1(p);  // word 1: 0, it held
  p.op(movs(1, 5));
  p.op(str_word(1, 6, 0));  // started again
  p.op(ldr_word(5, 6, 2));
  p.op(subs(1, 4, 5));
  emit_r1(p);  // word 2: a few counts on from the held value
  // Stopped, a write clears VAL; counting past a wrap sets COUNTFLAG, a write clears it.
  p.op(movs(1, 4));
  p.op(str_word(1, 6, 0));
  p.op(str_word(6, 6, 2));  // any value
  p.op(ldr_word(1, 6, 2));
  emit_r1(p);  // word 3: 0
  p.op(movs(1, 40));
  p.op(str_word(1, 6, 1));
  p.op(movs(1, 5));
  p.op(str_word(1, 6, 0));
  nops(p, 100);  // past two wraps
  p.op(str_word(6, 6, 2));
  p.op(ldr_word(1, 6, 0));
  emit_r1(p);  // word 4: CTRL without COUNTFLAG
  // LOAD written while counting from a short LOAD: the count in progress keeps it, the
  // reload after the wrap takes the new one.
  p.op(movs(1, 4));
  p.op(str_word(1, 6, 0));
  p.load(1, kShortLoad);
  p.op(str_word(1, 6, 1));
  p.op(str_word(1, 6, 2));
  p.op(movs(1, 5));
  p.op(str_word(1, 6, 0));
  p.load(1, kLongLoad);
  p.op(str_word(1, 6, 1));
  p.op(ldr_word(4, 6, 2));
  p.op(ldr_word(1, 6, 0));  // COUNTFLAG cleared by this read
  p.op(ldr_word(1, 6, 0));  // poll until the wrap
  p.op(kLslsR1R1By15);
  p.op(kBplBack3);
  p.op(ldr_word(5, 6, 2));
  p.op(kMovR1R4);
  emit_r1(p);    // word 5: still below the short LOAD
  p.op(0x4629);  // mov r1, r5
  emit_r1(p);    // word 6: just below the long LOAD
  p.op(kBranchToSelf);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 7u) << probe.errors;
  const auto& w = probe.words;
  EXPECT_LT(w[0], kMax - 20) << "the manual: VAL counted 20 NOPs and more, then holds (the model: 0)";
  EXPECT_GT(w[0], kMax - 80);
  EXPECT_EQ(w[1], 0u) << "the manual: VAL holds while ENABLE is 0";
  EXPECT_LE(w[2], 8u) << "the manual: the count goes on from VAL, not from LOAD";
  EXPECT_EQ(w[3], 0u) << "the manual: any write clears VAL";
  EXPECT_EQ(w[4], 5u) << "the manual: a write to VAL clears COUNTFLAG";
  EXPECT_LE(w[5], kShortLoad) << "the manual: a LOAD write takes effect at the next reload";
  EXPECT_GT(w[6], kLongLoad - 40) << "the manual: the reload after the wrap takes the new LOAD";
  EXPECT_LE(w[6], kLongLoad);
}

}  // namespace

namespace {

// A divide takes its cycles by its operands as it runs (TRM 3.3.1: UDIV 2 to 12, early
// termination): the same UDIV timed by CYCCNT with a quotient of 0 and one of 32 bits.
TEST(CoreCycles, ADivideTakesItsCyclesByItsOperands) {
  struct Case {
    const char* what;
    std::uint32_t dividend, divisor;
  };
  const Case cases[] = {{"quotient 0 (the TRM: 2)", 5, 7}, {"32-bit quotient (the TRM: 12)", 0xFFFFFFFF, 1}};
  Program p;
  p.load(0, 0xE000EDFC);  // DEMCR.TRCENA
  p.load(1, 1u << 24);
  p.op(kStrR1ToR0);
  p.load(0, 0xE0001000);  // DWT: CYCCNTENA
  p.op(movs(1, 1));
  p.op(kStrR1ToR0);
  for (const auto& c : cases) {
    p.load(6, c.dividend);
    p.load(7, c.divisor);
    p.load(0, 0xE0001000);
    p.op(movs(3, 0));
    p.op(ldr_word(4, 0, 1));  // CYCCNT before
    p.op(0xFBB6);             // udiv r5, r6, r7
    p.op(0xF5F7);
    p.op(ldr_word(1, 0, 1));  // CYCCNT after
    p.op(subs(1, 1, 4));
    emit_r1(p);
  }
  p.op(kBranchToSelf);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 2u);
  // Each span: the first LDR (2) and the UDIV; the flash lines are read ahead.
  EXPECT_EQ(probe.words[0], 2u + 2u) << cases[0].what;
  EXPECT_EQ(probe.words[1], 2u + 12u) << cases[1].what;
}

}  // namespace

namespace {

// A data read from the flash goes through the accelerator's data buffer (UM10360, the
// flash accelerator): a line not in it is read, FLASHTIM + 1 clocks where a zero-wait read
// takes 1; a read from the line it holds waits for nothing. FLASHTIM is 3 from reset.
TEST(CoreFlashData, AReadFromTheFlashWaitsOnlyForALineNotInTheDataBuffer) {
  constexpr std::uint32_t kFlashtimAtReset = 3, kData = 0x500;  // a line away from code and literals
  Program p;
  p.load(0, 0xE000EDFC);  // DEMCR.TRCENA
  p.load(1, 1u << 24);
  p.op(kStrR1ToR0);
  p.load(0, 0xE0001000);  // DWT: CYCCNTENA
  p.op(movs(1, 1));
  p.op(kStrR1ToR0);
  p.load(6, kData);
  for (int read = 0; read < 2; ++read) {
    p.op(movs(3, 0));
    p.op(ldr_word(4, 0, 1));     // CYCCNT before
    p.op(ldr_word(5, 6, read));  // the flash: a miss, then the same line
    p.op(movs(3, 0));
    p.op(ldr_word(1, 0, 1));  // CYCCNT after
    p.op(read == 0 ? subs(7, 1, 4) : subs(1, 1, 4));
  }
  emit_r1(p);
  p.op(0x4639);  // mov r1, r7
  emit_r1(p);
  p.op(kBranchToSelf);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 2u);
  // LDR 2, the flash LDR pipelined after it 1, MOVS 1 (TRM); the miss FLASHTIM more.
  EXPECT_EQ(probe.words[0], 2u + 1u + 1u) << "a read from the line in the data buffer";
  EXPECT_EQ(probe.words[1], 2u + 1u + kFlashtimAtReset + 1u) << "a read that misses: FLASHTIM + 1 clocks";
}

// Every form of load that reads the flash meets the data buffer, word by word as the bus
// reads: the same instruction costs, read from the flash rather than the SRAM, FLASHTIM for
// each line it starts anew (a hint reads nothing).
TEST(CoreFlashData, EveryLoadFormWaitsForEachLineItReadsFromTheFlash) {
  constexpr std::uint32_t kFlashtimAtReset = 3, kRam = sim::cpu::kSramBase + 0x100;
  struct Case {
    const char* what;
    std::vector<std::uint16_t> halfwords;
    std::uint32_t flash_base;  // r6 (the SRAM run: kRam plus the same offset in its line)
    std::uint32_t lines;
  } cases[] = {
      {"ldrb r5, [r6, #1]", {0x7875}, 0x500, 1},
      {"ldrh r5, [r6, r2]", {0x5AB5}, 0x500, 1},
      {"ldr.w r5, [r6, #-4]", {0xF856, 0x5C04}, 0x504, 1},
      {"ldm r6!, {r4, r5} in one line", {0xCE30}, 0x500, 1},
      {"ldm r6!, {r4, r5} across two lines", {0xCE30}, 0x50C, 2},
      {"ldrd r4, r5, [r6] across two lines", {0xE9D6, 0x4500}, 0x50C, 2},
      {"ldrex r5, [r6]", {0xE856, 0x5F00}, 0x500, 1},
      {"mov sp, r6; pop {r4, r5}", {0x46B5, 0xBC30}, 0x508, 1},
      {"pld [r6]", {0xF896, 0xF000}, 0x500, 0},
  };
  const auto cycles_of = [](const Case& c, std::uint32_t base) {
    Program p;
    p.load(0, 0xE000EDFC);  // DEMCR.TRCENA
    p.load(1, 1u << 24);
    p.op(kStrR1ToR0);
    p.load(0, 0xE0001000);  // DWT: CYCCNTENA
    p.op(movs(1, 1));
    p.op(kStrR1ToR0);
    p.load(6, base);
    p.op(movs(2, 2));
    p.op(movs(3, 0));
    p.op(ldr_word(7, 0, 1));  // CYCCNT before
    for (std::uint16_t h : c.halfwords) p.op(h);
    p.op(movs(3, 0));
    p.op(ldr_word(1, 0, 1));  // CYCCNT after
    p.op(subs(1, 1, 7));
    emit_r1(p);
    p.op(kBranchToSelf);
    const auto probe = run_probe(p);
    EXPECT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
    return probe.words.size() == 1 ? probe.words[0] : 0u;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t from_flash = cycles_of(c, c.flash_base);
    const std::uint32_t from_ram = cycles_of(c, kRam + (c.flash_base & 0xF));
    ASSERT_NE(from_ram, 0u);
    EXPECT_EQ(from_flash - from_ram, c.lines * kFlashtimAtReset);
  }
}

}  // namespace
