// Probes of the core's faults and system registers, as small images of its own: a fault
// runs the image's handler with the status registers set as the ARMv7-M ARM says (B3.2.15
// CFSR, B3.2.16 HFSR, B3.2.18 BFAR), the SCB and DWT read as the Cortex-M3 r2p1 TRM and
// UM10360 give them, and what the model lacks stops the run naming block and exact PC.
#include <gtest/gtest.h>

#include "core_probe.h"

namespace {

using namespace core_test;

constexpr std::uint32_t kCfsr = 0xE000ED28;  // HFSR +4, MMFAR +12, BFAR +16
constexpr std::uint32_t kShcsr = 0xE000ED24;
constexpr std::uint32_t kIcsr = 0xE000ED04, kPendSvSet = 1u << 28;
constexpr std::uint32_t kHandler = 0x200;
constexpr std::uint16_t kBxR0 = 0x4700;
constexpr std::uint16_t kMrsR1Ipsr[] = {0xF3EF, 0x8105};
constexpr std::uint16_t kMsrMspR0[] = {0xF380, 0x8808};
constexpr std::uint16_t kCpsidF = 0xB671, kCpsieF = 0xB661;

// The handler every fault vector points at: emits IPSR, CFSR, HFSR, BFAR and the stacked
// return address, then waits.
void fault_handler(Program& p) {
  p.org(kHandler);
  p.op(kMrsR1Ipsr[0]);
  p.op(kMrsR1Ipsr[1]);
  emit_r1(p);
  p.load(4, kCfsr);
  for (int word : {0, 1, 4}) {
    p.op(ldr_word(1, 4, word));
    emit_r1(p);
  }
  p.op(0x9906);  // ldr r1, [sp, #24]
  emit_r1(p);
  p.op(kBranchToSelf);
  for (int v = 3; v <= 6; ++v) p.vector(v, kHandler);
  p.org(kCode);
}

TEST(CoreFaultStatus, AFaultRunsTheHandlerWithItsStatusAsTheArchitectureSetsIt) {
  constexpr std::uint32_t kPreciseBus = (1u << 9) | (1u << 15), kForced = 1u << 30;
  struct Case {
    const char* name;
    bool bus_fault_enabled;
    std::uint32_t r0;
    std::uint16_t instruction;
    std::uint32_t ipsr, cfsr, hfsr, bfar;
    bool stacked_is_instruction;  // else: r0, the target of the branch
  };
  const Case cases[] = {
      // The chip has nothing at 0x30000000 or 0x20000000: a precise bus fault.
      {"read of a reserved address", false, 0x30000000, kLdrR1FromR0, 3, kPreciseBus, kForced, 0x30000000, true},
      {"write to a reserved address", false, 0x20000000, kStrR1ToR0, 3, kPreciseBus, kForced, 0x20000000, true},
      {"write to the flash", false, 0x00000200, kStrR1ToR0, 3, kPreciseBus, kForced, 0x00000200, true},
      {"BusFault enabled: its own handler", true, 0x30000000, kLdrR1FromR0, 5, kPreciseBus, 0, 0x30000000, true},
      {"undefined instruction", false, 0, kUdf, 3, 1u << 16, kForced, 0, true},
      // LDM and STM need a word-aligned address whatever CCR.UNALIGN_TRP says (ARMv7-M A3.2.1).
      {"LDM from an address not word-aligned", false, 0x10000102, 0xC80C, 3, 1u << 24, kForced, 0, true},
      {"STM to an address not word-aligned", false, 0x10000102, 0xC00C, 3, 1u << 24, kForced, 0, true},
      // BX to an even address leaves Thumb state: INVSTATE at the target.
      {"BX to an even address", false, 0x00000280, kBxR0, 3, 1u << 17, kForced, 0, false},
  };
  for (const auto& c : cases) {
    Program p;
    fault_handler(p);
    if (c.bus_fault_enabled) {
      p.load(0, kShcsr);
      p.load(1, 1u << 17);
      p.op(kStrR1ToR0);
    }
    p.load(0, c.r0);
    p.op(movs(2, 1));
    const std::uint32_t at = p.op(c.instruction);
    p.op(kBranchToSelf);
    p.org(0x280);  // what the BX reaches: good Thumb code
    p.op(movs(2, 3));
    p.op(kBranchToSelf);
    const auto probe = run_probe(p);
    ASSERT_TRUE(probe.result.reached_end_time()) << c.name << ": " << probe.result.describe();
    ASSERT_EQ(probe.words.size(), 5u) << c.name;
    EXPECT_EQ(probe.words[0], c.ipsr) << c.name << ": the handler that ran";
    EXPECT_EQ(probe.words[1], c.cfsr) << c.name << ": CFSR";
    EXPECT_EQ(probe.words[2], c.hfsr) << c.name << ": HFSR";
    EXPECT_EQ(probe.words[3], c.bfar) << c.name << ": BFAR";
    EXPECT_EQ(probe.words[4], c.stacked_is_instruction ? at : c.r0) << c.name << ": the stacked return address";
  }
}

// What the chip has and the model does not stops the run, naming the block or register and
// the exact instruction (here the fourth of its block).
TEST(CoreFaultStatus, AnUnmodelledAccessStopsTheRunNamingTheRegisterAndTheExactPc) {
  struct Case {
    std::uint32_t address;
    std::uint16_t access;
    const char* what;
  };
  const Case cases[] = {
      {0x40008000, kLdrR1FromR0, "TIMER1: read of TIMER1, which has no model (address 0x40008000), at pc 0x00000106,"},
      {0x4001C000, kStrR1ToR0, "I2C0: write to I2C0, which has no model (address 0x4001C000), at pc 0x00000106,"},
      {0x2009C0A0, kLdrR1FromR0, "GPIO: read of GPIO beyond the model's registers (address 0x2009C0A0), at pc 0x00000106,"},
      {0xE0002000, kLdrR1FromR0, "FPB: read of FPB, which has no model (address 0xE0002000), at pc 0x00000106,"},
      {0xE000ED30, kLdrR1FromR0, "SCS: read of DFSR (address 0xE000ED30), at pc 0x00000106,"},
      {0x1FFF0000, kLdrR1FromR0, "read of boot ROM (IAP, ISP), which has no model (address 0x1FFF0000), at pc 0x00000106,"},
  };
  for (const auto& c : cases) {
    Program p;
    p.load(0, c.address);
    p.op(movs(2, 1));
    p.op(movs(2, 2));
    p.op(c.access);
    p.op(kBranchToSelf);
    const auto probe = run_probe(p);
    EXPECT_TRUE(probe.result.exited && probe.result.exit_status == 3) << probe.result.describe();
    EXPECT_NE(probe.errors.find(c.what), std::string::npos) << "[" << probe.errors << "]";
    EXPECT_NE(probe.errors.find(" at t="), std::string::npos) << probe.errors;
  }
}

// The SCB's identification and configuration registers as the TRM (r2p1) and UM10360 give
// them at reset, and as written.
TEST(CoreSystemRegisters, TheScbReadsAsTheManualsGiveIt) {
  struct Case {
    const char* name;
    std::uint32_t address, write;  // write 0: only read
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"CPUID: Cortex-M3 r2p1 (TRM 4.3.1)", 0xE000ED00, 0, 0x412FC231},
      {"CCR: STKALIGN at reset (r2p1)", 0xE000ED14, 0, 0x00000200},
      {"STCALIB: 10 ms at 100 MHz (UM10360)", 0xE000E01C, 0, 0x000F423F},
      {"AIRCR: PRIGROUP written with its key", 0xE000ED0C, 0x05FA0500, 0xFA050500},
      {"AIRCR: a write without the key is ignored", 0xE000ED0C, 0x00000500, 0xFA050000},
      {"SHPR1: MemManage, BusFault, UsageFault", 0xE000ED18, 0x00A0B0C0, 0x00A0B0C0},
      {"SHCSR: the fault enables", 0xE000ED24, 0x00070000, 0x00070000},
      {"CCR: DIV_0_TRP and UNALIGN_TRP", 0xE000ED14, 0x00000218, 0x00000218},
      {"VTOR: a table in the flash", 0xE000ED08, 0x00000400, 0x00000400},
  };
  for (const auto& c : cases) {
    Program p;
    p.load(0, c.address);
    if (c.write != 0) {
      p.load(1, c.write);
      p.op(kStrR1ToR0);
    }
    p.op(kLdrR1FromR0);
    emit_r1(p);
    p.op(kBranchToSelf);
    const auto probe = run_probe(p);
    ASSERT_TRUE(probe.result.reached_end_time()) << c.name << ": " << probe.result.describe();
    ASSERT_EQ(probe.words.size(), 1u) << c.name;
    EXPECT_EQ(probe.words[0], c.expected) << c.name;
  }
}

// VTOR relocates the table: PendSV is taken through the entry of the table it points at.
TEST(CoreSystemRegisters, VtorRelocatesTheVectorTable) {
  constexpr std::uint32_t kTable = 0x600, kRelocated = 0x280;
  Program p;
  p.load(0, 0xE000ED08);
  p.load(1, kTable);
  p.op(kStrR1ToR0);
  p.load(0, kIcsr);
  p.load(1, kPendSvSet);
  p.op(kStrR1ToR0);
  p.op(kBranchToSelf);
  p.org(kRelocated);
  p.op(movs(1, 42));
  emit_r1(p);
  p.op(kBranchToSelf);
  p.org(kTable + 4 * 14);  // the relocated table's PendSV entry
  p.op(static_cast<std::uint16_t>(kRelocated | 1));
  p.op(0);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  EXPECT_EQ(probe.words, (std::vector<std::uint32_t>{42}));
}

// DWT CYCCNT counts core cycles once DEMCR.TRCENA and CYCCNTENA are set: across a load
// (2 cycles, TRM) and ten NOPs (1 each) it moves by 12, plus any flash wait.
TEST(CoreSystemRegisters, DwtCyccntCountsTheCoreCycles) {
  Program p;
  p.load(0, 0xE000EDFC);  // DEMCR
  p.load(1, 1u << 24);    // TRCENA
  p.op(kStrR1ToR0);
  p.load(0, 0xE0001000);  // DWT CTRL
  p.op(movs(1, 1));       // CYCCNTENA
  p.op(kStrR1ToR0);
  p.op(movs(3, 0));
  p.op(ldr_word(4, 0, 1));  // CYCCNT
  for (int i = 0; i < 10; ++i) p.op(kNop);
  p.op(ldr_word(5, 0, 1));
  p.op(subs(1, 5, 4));
  emit_r1(p);
  p.op(kBranchToSelf);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  ASSERT_EQ(probe.words.size(), 1u);
  EXPECT_GE(probe.words[0], 12u);
  EXPECT_LE(probe.words[0], 20u);
}

// FAULTMASK holds back every exception but NMI: PendSV pended under it is taken after the
// CPSIE F, at the instruction after it.
TEST(CoreExceptionMasks, FaultmaskHoldsAPendedExceptionUntilItIsCleared) {
  Program p;
  p.op(kCpsidF);
  p.load(0, kIcsr);
  p.load(1, kPendSvSet);
  p.op(kStrR1ToR0);
  p.op(movs(4, 1));
  p.op(kCpsieF);
  const std::uint32_t after = p.op(movs(4, 2));
  p.op(kBranchToSelf);
  p.org(kHandler);
  p.op(0x9906);  // ldr r1, [sp, #24]
  emit_r1(p);
  p.op(kBranchToSelf);
  p.vector(14, kHandler);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  EXPECT_EQ(probe.words, (std::vector<std::uint32_t>{after}));
}

// The main stack in the AHB SRAM, as many LPC17xx programs put it: the frame goes there
// and the handler runs.
TEST(CoreExceptionMasks, AnExceptionStacksInTheAhbSram) {
  Program p;
  p.load(0, sim::cpu::kAhbSramBase + 0x1000);
  p.op(kMsrMspR0[0]);
  p.op(kMsrMspR0[1]);
  p.load(0, kIcsr);
  p.load(1, kPendSvSet);
  p.op(kStrR1ToR0);
  const std::uint32_t next = p.op(movs(4, 1));
  p.op(kBranchToSelf);
  p.org(kHandler);
  p.op(0x9906);  // ldr r1, [sp, #24]
  emit_r1(p);
  p.op(kBranchToSelf);
  p.vector(14, kHandler);
  const auto probe = run_probe(p);
  ASSERT_TRUE(probe.result.reached_end_time()) << probe.result.describe();
  EXPECT_EQ(probe.words, (std::vector<std::uint32_t>{next}));
}

}  // namespace
