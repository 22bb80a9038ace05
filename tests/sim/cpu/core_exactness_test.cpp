// Probes of the core's exactness, as small images of its own: when an interrupt is taken,
// what time a register read sees. Each probe writes the words it measured to the
// semihosting console (emit_r1), and the chip's figures stand beside the checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_image.h"
#include "power_on.h"
#include "sim/chip/board.h"
#include "sim/cpu/cortex_m3.h"

namespace {

using namespace core_test;
using rover::test::kMs;

constexpr std::uint32_t kSysTick = 0xE000E010;  // CTRL; LOAD +4, VAL +8
constexpr std::uint32_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr int kSysTickException = 15, kPendSvException = 14;
// At reset the core runs from the 4 MHz internal oscillator; SysTick counts the model's
// 100 MHz core clock: 25 of its counts per core cycle.
constexpr std::uint32_t kSysTickCountsPerCycle = 25;

struct Probe {
  rover::test::PowerOnResult result;
  std::vector<std::uint32_t> words;  // what the image emitted, in order
};

Probe run_probe(const Program& program) {
  Probe probe;
  probe.result = rover::test::power_on(rover::test::ends_at(10 * kMs).without_system_control(), [&] {
    const auto image = program.image();
    sim::Board board;
    sim::cpu::CortexM3::Options options;
    options.console = [](int, std::string_view bytes) {
      std::uint32_t v = 0;
      if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
      rover::test::report(std::to_string(v));
    };
    sim::cpu::CortexM3 core(board, image, std::move(options));
    core.run();
  });
  for (const auto& r : probe.result.reports) probe.words.push_back(static_cast<std::uint32_t>(std::stoul(r)));
  return probe;
}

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

}  // namespace
