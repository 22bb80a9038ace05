// The instruction-level core on small images of its own: what it does at the edges of the
// memory map, on a fault, and for a semihosting debugger; and the image file's boot
// checksum as the boot ROM checks it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core_image.h"
#include "power_on.h"
#include "sim/chip/board.h"
#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/semihosting.h"

namespace {

using namespace core_test;
using rover::test::kMs;

struct CoreRun {
  rover::test::PowerOnResult result;
  std::string errors;   // the child's standard error
  std::string console;  // what semihosting wrote
};

// Runs `program` on a fresh board until `end` (or until the core ends the process).
CoreRun run_core(const Program& program, sim::Nanos end = 10 * kMs) {
  const std::string err = ::testing::TempDir() + "core_err_" + std::to_string(getpid());
  CoreRun run;
  run.result = rover::test::power_on(rover::test::ends_at(end).without_system_control(), [&] {
    std::freopen(err.c_str(), "w", stderr);
    const auto image = program.image();
    sim::Board board;
    sim::cpu::CortexM3::Options options;
    options.console = [](int handle, std::string_view bytes) {
      rover::test::report(std::string(handle == 1 ? "out:" : "err:") + std::string(bytes));
    };
    sim::cpu::CortexM3 core(board, image, std::move(options));
    core.run();
  });
  std::ifstream in(err);
  std::stringstream s;
  s << in.rdbuf();
  run.errors = s.str();
  std::remove(err.c_str());
  for (const auto& r : run.result.reports) run.console += r;
  return run;
}

// (What the chip has and the model lacks stops the run: core_faults_test.cpp.)
TEST(CoreMemoryMap, TheSramTheAhbSramAndThePeripheralsAreThere) {
  // Store and load back in both RAMs, read a register of the clock block; then end.
  Program p;
  for (std::uint32_t address : {sim::cpu::kSramBase + 0x100, sim::cpu::kAhbSramBase + 0x10}) {
    p.load(0, address);
    p.load(1, 0x12345678);
    p.op(kStrR1ToR0);
    p.op(movs(1, 0));
    p.op(kLdrR1FromR0);
  }
  p.load(0, 0x400FC0C4);  // PCONP
  p.op(kLdrR1FromR0);
  p.op(kBranchToSelf);
  const auto run = run_core(p);
  EXPECT_TRUE(run.result.reached_end_time()) << run.result.describe() << run.errors;
}

// A fault escalates to HardFault: traced as a halt with its cause and PC, then the image's
// own endless loop runs until the end of the run.
TEST(CoreFaults, AFaultIsTracedAsAHaltWithItsCauseAndPcAndHardFaultRuns) {
  struct Case {
    std::uint16_t instruction;
    std::uint32_t r0;
    const char* cause;
  };
  const Case cases[] = {
      {kStrR1ToR0, 0x00000200, "bus fault: write to the flash at 0x00000200"},
      {kUdf, 0, "usage fault: undefined instruction"},
      {0xBE01, 0, "hard fault: BKPT without a debugger"},  // bkpt 0x01
  };
  for (const auto& c : cases) {
    Program p;
    p.load(0, c.r0);
    const std::uint32_t at = p.op(c.instruction);
    p.op(kBranchToSelf);
    const auto run = run_core(p);
    ASSERT_TRUE(run.result.reached_end_time()) << run.result.describe() << run.errors;
    const auto halts = run.result.records("halt");
    ASSERT_EQ(halts.size(), 1u) << c.cause;
    EXPECT_EQ(halts[0].fields, "\"cause\":\"" + std::string(c.cause) + "\",\"pc\":" + std::to_string(at));
    const auto irqs = run.result.records("irq");
    ASSERT_FALSE(irqs.empty());
    EXPECT_EQ(irqs.back().fields, "\"n\":3") << "HardFault";
  }
}

// Semihosting: ":tt" opened for writing, a write through the handle it gave, a
// zero-terminated string, and the exit with a status, which the run returns.
TEST(CoreSemihosting, OpenWriteWrite0AndExitWithAStatus) {
  Program p;
  // r1 = open block {":tt", mode 4, length 3}; open.
  const std::uint32_t open_block = 0x400;
  p.load(1, open_block);
  p.op(movs(0, 0x01));
  p.op(kBkptSemihost);
  // A write block in RAM {handle, text, 5}; write.
  p.load(2, sim::cpu::kSramBase);
  p.op(str_word(0, 2, 0));
  p.load(3, 0x410);
  p.op(str_word(3, 2, 1));
  p.op(movs(3, 5));
  p.op(str_word(3, 2, 2));
  p.op(kMovR1R2);
  p.op(movs(0, 0x05));
  p.op(kBkptSemihost);
  // write0 "adios\n"; then exit with status 7.
  p.load(1, 0x418);
  p.op(movs(0, 0x04));
  p.op(kBkptSemihost);
  p.load(1, 0x420);
  p.op(movs(0, 0x20));
  p.op(kBkptSemihost);
  p.op(kBranchToSelf);
  auto image = p.image();
  auto flash = image.flash();
  auto put = [&flash](std::uint32_t at, const std::string& bytes) { std::copy(bytes.begin(), bytes.end(), flash.begin() + at); };
  auto put32 = [&flash](std::uint32_t at, std::uint32_t v) {
    for (std::uint32_t i = 0; i < 4; ++i) flash[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(open_block, 0x430);
  put32(open_block + 4, 4);
  put32(open_block + 8, 3);
  put(0x410, "hola\n");
  put(0x418, std::string("adios\n") + '\0');
  put32(0x420, 0x20026);
  put32(0x424, 7);
  put(0x430, std::string(":tt") + '\0');

  const auto result = rover::test::power_on(rover::test::ends_at(10 * kMs).without_system_control(), [&] {
    const auto loaded = sim::cpu::FirmwareImage::from_flash(flash, {});
    sim::Board board;
    sim::cpu::CortexM3::Options options;
    options.console = [](int handle, std::string_view bytes) {
      rover::test::report(std::to_string(handle) + ":" + std::string(bytes));
    };
    sim::cpu::CortexM3 core(board, loaded, std::move(options));
    const sim::cpu::RunEnd end = core.run();
    rover::test::report("exit " + std::to_string(end.status) + (end.message.empty() ? "" : " " + end.message));
  });
  EXPECT_TRUE(result.body_returned()) << result.describe();
  EXPECT_EQ(result.reports, (std::vector<std::string>{"1:hola\\n", "1:adios\\n", "exit 7"}));
}

// The core's own ends of the run come back from run() with their cause and line, the
// program's to print: nothing more runs after them (no record follows the lock-up's halt).
// Without an end time, so that nothing is due.
TEST(CoreRunEnd, TheRunReturnsWhyItEnded) {
  using Cause = sim::cpu::RunEnd::Cause;
  struct Case {
    const char* what;
    Program program;
    Cause cause;
    const char* message;
  };
  Program exits;  // exit (0x18) with ADP_Stopped_ApplicationExit: status 0
  exits.load(1, sim::cpu::Semihosting::kApplicationExit);
  exits.op(movs(0, 0x18));
  exits.op(kBkptSemihost);
  exits.op(kUdf);  // never reached
  Program waits;
  waits.op(kNop);
  waits.op(kBranchToSelf);
  Program locks;  // a fault in HardFault's own handler
  locks.op(kUdf);
  locks.org(0x200);
  locks.op(kUdf);
  locks.vector(3, 0x200);
  const Case cases[] = {
      {"semihosting exit", exits, Cause::kImageExited, ""},
      {"endless loop, nothing due", waits, Cause::kWaitsForEver,
       "the core waits in an endless loop at pc 0x00000102 with nothing due: the run ends"},
      {"lock-up", locks, Cause::kLockedUp, "the core is locked up and nothing more is due: the run ends"},
  };
  for (const auto& c : cases) {
    const auto result = rover::test::power_on(rover::test::ends_at(10 * kMs).without_system_control(), [&] {
      const auto image = c.program.image();
      sim::Board board;
      board.machine().set_end_time(0);
      sim::cpu::CortexM3 core(board, image, {});
      const sim::cpu::RunEnd end = core.run();
      rover::test::report(std::to_string(static_cast<int>(end.cause)) + " " + std::to_string(end.status) + " " +
                          end.message);
      board.machine().trace("returned", "");
    });
    EXPECT_TRUE(result.body_returned()) << c.what << ": " << result.describe();
    EXPECT_EQ(result.reports, (std::vector<std::string>{std::to_string(static_cast<int>(c.cause)) + " 0 " + c.message}))
        << c.what;
    ASSERT_FALSE(result.trace.empty()) << c.what;
    if (c.cause == Cause::kLockedUp) {
      ASSERT_GE(result.trace.size(), 2u);
      EXPECT_EQ(result.trace[result.trace.size() - 2].ev, "halt") << c.what;
      EXPECT_EQ(result.trace[result.trace.size() - 2].fields,
                "\"cause\":\"lockup: usage fault: undefined instruction\",\"pc\":512");
    }
    EXPECT_EQ(result.trace.back().ev, "returned") << c.what;
  }
}

TEST(CoreImageFile, TheBootChecksumIsCheckedAsTheBootRomChecksIt) {
  Program p;
  p.op(kBranchToSelf);
  const auto good = p.image().flash();
  const std::string path = ::testing::TempDir() + "core_image_" + std::to_string(getpid()) + ".bin";
  struct Case {
    int damaged_entry;  // -1: none
    bool loads;
  };
  for (const Case c : {Case{-1, true}, Case{7, false}, Case{1, false}}) {
    auto bytes = good;
    bytes.resize(0x400);
    if (c.damaged_entry >= 0) bytes[4 * static_cast<std::size_t>(c.damaged_entry)] ^= 0x10;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string error;
    try {
      const auto image = sim::cpu::FirmwareImage::load(path);
      EXPECT_EQ(image.word(4), kCode | 1);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error.empty(), c.loads) << error;
    if (!c.loads) {
      EXPECT_NE(error.find(path + ": bad boot checksum"), std::string::npos) << error;
      EXPECT_NE(error.find("the boot ROM would not start it"), std::string::npos) << error;
    }
  }
  std::remove(path.c_str());
  std::string error;
  try {
    sim::cpu::FirmwareImage::load(path);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
