// Runs a probe image (core_image.h) on a fresh board and collects the words it emits
// through the semihosting console, in order.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_image.h"
#include "power_on.h"
#include "sim/chip/board.h"
#include "sim/cpu/cortex_m3.h"

namespace core_test {

struct Probe {
  rover::test::PowerOnResult result;
  std::vector<std::uint32_t> words;  // what the image emitted, in order
  std::string errors;                // the run's standard error
};

inline Probe run_probe(const Program& program, sim::Nanos end = 10 * rover::test::kMs) {
  Probe probe;
  const std::string err = ::testing::TempDir() + "core_probe_err_" + std::to_string(::getpid());
  probe.result = rover::test::power_on(rover::test::ends_at(end).without_system_control(), [&] {
    std::freopen(err.c_str(), "w", stderr);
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
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  probe.errors = text.str();
  std::remove(err.c_str());
  for (const auto& r : probe.result.reports) probe.words.push_back(static_cast<std::uint32_t>(std::stoul(r)));
  return probe;
}

}  // namespace core_test
