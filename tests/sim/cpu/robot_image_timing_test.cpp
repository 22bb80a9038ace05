// The robot's image on the instruction-level core: what the firmware's delays measure on
// the modelled chip, and that skipping the waits changes nothing a stepped run shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "power_on.h"
#include "sim/chip/board.h"
#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/firmware_image.h"

namespace {

using rover::test::kMs;

const std::string kImage = ROVER_TARGET_BINARY_DIR "/rover_firmware.elf";

bool image_present() {
  std::FILE* f = std::fopen(kImage.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

struct TimedCall {
  std::uint32_t argument;
  std::uint64_t cycles;
  sim::Nanos at;
};

struct TimedRun {
  std::vector<TimedCall> calls;
  sim::Nanos scheduler_start = 0;  // when the first task ran
};

// Runs the image with no devices on its lines until `end`, timing every call of `function`.
TimedRun time_calls(const std::string& function, sim::Nanos end) {
  const auto r = rover::test::power_on(rover::test::ends_at(end).without_system_control().only_events({"task"}), [&] {
    const auto image = sim::cpu::FirmwareImage::load(kImage);
    sim::Board board;
    sim::cpu::CortexM3::Options options;
    options.timed_function = image.symbol(function)->address;
    options.on_timed_call = [](std::uint32_t argument, std::uint64_t cycles) {
      rover::test::report_at("%u %llu", argument, static_cast<unsigned long long>(cycles));
    };
    sim::cpu::CortexM3 core(board, image, std::move(options));
    core.run();
  });
  EXPECT_TRUE(r.reached_end_time()) << r.describe();
  TimedRun run;
  for (const auto& line : r.reports) {
    unsigned long long t = 0, cycles = 0;
    unsigned argument = 0;
    if (std::sscanf(line.c_str(), "t=%llu %u %llu", &t, &argument, &cycles) == 3) run.calls.push_back({argument, cycles, t});
  }
  const auto tasks = r.records("task");
  if (!tasks.empty()) run.scheduler_start = tasks.front().t;
  return run;
}

// A pass of the delay loop is 14 cycles, so WiflyDelayMs(n) is n x 7140 x 14 cycles and
// the call's few more while nothing interrupts it (main's start-up, before the scheduler).
// Once the tick runs, every millisecond's tick and switch come on top.
TEST(RobotImageTiming, WiflyDelayMsIsItsPassesAtFourteenCyclesEachPlusTheInterruptsInIt) {
  ASSERT_TRUE(image_present()) << kImage << " is missing: build the target first";
  const auto run = time_calls("_Z12WiflyDelayMsi", 30'000 * kMs);
  ASSERT_NE(run.scheduler_start, 0u) << "the scheduler did not start";
  int before = 0, after = 0;
  bool shown[2] = {false, false};
  for (const auto& c : run.calls) {
    const std::uint64_t passes_cycles = std::uint64_t{c.argument} * 7140 * 14;
    const bool quiet = c.at < run.scheduler_start;
    EXPECT_GE(c.cycles, passes_cycles) << "WiflyDelayMs(" << c.argument << ") at " << c.at;
    if (quiet) {
      EXPECT_LT(c.cycles, passes_cycles + 200) << "WiflyDelayMs(" << c.argument << ") at " << c.at;
    }
    (quiet ? before : after) += 1;
    if (c.argument == 1000 && !shown[quiet])
      shown[quiet] = true, std::printf("WiflyDelayMs(1000) %s the scheduler: %llu cycles, %.6f s at 100 MHz\n", quiet ? "before" : "after",
                  static_cast<unsigned long long>(c.cycles), static_cast<double>(c.cycles) / 1e8);
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

}  // namespace
