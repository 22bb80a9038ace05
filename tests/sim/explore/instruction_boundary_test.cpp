// With an observer, the image core takes an interrupt at the boundary right after the one at
// which it became pending, between any two instructions of a block, except inside an IT
// block, where it waits for the block's end (the library would run the rest of the block
// regardless, and the IT state would have to be stacked).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/chip/board.h"
#include "sim/cpu/cortex_m3.h"

namespace {

using sim::cpu::CoreAccess;
using sim::cpu::CoreRegister;

constexpr std::uint32_t kCode = 0x100, kHandler = 0x120;

// movs r0,#0; movs r1,#0; movs r2,#0; cmp r0,#0; itt eq; addeq r1,#1; addeq r2,#1; b .
// and a SysTick handler `nop; b .` (a lone `b .` with nothing due would end the run at once).
sim::cpu::FirmwareImage program() {
  std::vector<std::uint8_t> flash(0x200, 0xFF);
  const auto word = [&](std::uint32_t at, std::uint32_t v) { std::memcpy(flash.data() + at, &v, 4); };
  word(0, 0x10008000);
  word(4, kCode | 1);
  for (int e = 2; e < 16; ++e) word(4u * static_cast<std::uint32_t>(e), kHandler | 1);
  const std::uint16_t code[] = {0x2000, 0x2100, 0x2200, 0x2800, 0xBF04, 0x3101, 0x3201, 0xE7FE};
  std::memcpy(flash.data() + kCode, code, sizeof code);
  const std::uint16_t handler[] = {0xBF00, 0xE7FE};
  std::memcpy(flash.data() + kHandler, handler, sizeof handler);
  return sim::cpu::FirmwareImage::from_flash(flash, {});
}

// Pends the SysTick before the instruction at `pend_at` runs; at the handler's first
// instruction checks the frame the entry stacked, and ends the process: 0 when it is as
// expected.
class PendAndCheck final : public sim::cpu::CoreObserver {
 public:
  PendAndCheck(sim::Machine& m, std::uint32_t pend_at, std::uint32_t expect_return, std::uint32_t expect_r1,
               std::uint32_t expect_r2)
      : m_(m), pend_at_(pend_at), return_(expect_return), r1_(expect_r1), r2_(expect_r2) {}
  void before_instruction(std::uint32_t pc, CoreAccess& core) override {
    if (pc == pend_at_ && !pended_) {
      pended_ = true;
      m_.set_pending(sim::kExceptionSysTick);
    }
    if (pc != kHandler) return;
    std::uint32_t frame[8];
    core.read_memory(core.read_register(CoreRegister::Sp), std::span(reinterpret_cast<std::uint8_t*>(frame), 32));
    const bool ok = frame[6] == return_ && frame[1] == r1_ && frame[2] == r2_;
    std::fprintf(stderr, "taken before 0x%X with r1=%u r2=%u\n", frame[6], frame[1], frame[2]);
    std::fflush(nullptr);
    std::_Exit(ok ? 0 : 1);
  }

 private:
  sim::Machine& m_;
  std::uint32_t pend_at_, return_, r1_, r2_;
  bool pended_ = false;
};

[[noreturn]] void run(std::uint32_t pend_at, std::uint32_t expect_return, std::uint32_t r1, std::uint32_t r2) {
  sim::MachineScope scope;
  sim::Board board(scope.get());
  const auto image = program();
  PendAndCheck observer(scope.get(), pend_at, expect_return, r1, r2);
  sim::cpu::CortexM3::Options options;
  options.observer = &observer;
  sim::cpu::CortexM3 core(board, image, options);
  core.run();
  std::_Exit(1);  // the observer ends the process at its check
}

TEST(InstructionBoundary, AnInterruptIsTakenAtTheNextBoundaryOrAfterAnItBlock) {
  struct Case {
    const char* what;
    std::uint32_t pend_at, taken_before, r1, r2;
  };
  const Case cases[] = {
      {"inside a block of straight code", 0x102, 0x104, 0, 0},
      {"the boundary before the IT instruction", 0x106, 0x108, 0, 0},
      {"at the IT instruction: after its block", 0x108, 0x10E, 1, 1},
      {"inside the IT block: after its end", 0x10A, 0x10E, 1, 1},
  };
  for (const auto& c : cases) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "taken before 0x%X with r1=%u r2=%u", c.taken_before, c.r1, c.r2);
    EXPECT_EXIT(run(c.pend_at, c.taken_before, c.r1, c.r2), ::testing::ExitedWithCode(0), expected) << c.what;
  }
}

}  // namespace
