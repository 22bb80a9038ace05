// trace-compare: do two runs agree on every serial line? Reads two JSON Lines traces of
// rover-sim and compares every byte each way on each port, in order, and each byte's
// time. Exit status 0: equal within the tolerance; 1: not; 2: a file could not be read.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>

#include "sim/trace/trace_compare.h"

int main(int argc, char** argv) {
  std::string first, second;
  sim::TimeTolerance tolerance;
  std::uint64_t absolute = 0;
  CLI::App app{"trace-compare: compares the serial traffic of two rover-sim traces", "trace-compare"};
  app.add_option("FIRST", first, "The first run's trace (JSON Lines)")->required()->check(CLI::ExistingFile);
  app.add_option("SECOND", second, "The second run's trace (JSON Lines)")->required()->check(CLI::ExistingFile);
  app.add_option("--relative", tolerance.relative, "Allowed time deviation of a byte, as a fraction (default 0.01)")
      ->check(CLI::Range(0.0, 1.0));
  auto* abs = app.add_option("--absolute-ns", absolute, "Allowed time deviation of a byte in ns, instead of --relative");
  CLI11_PARSE(app, argc, argv);
  if (abs->count() > 0) tolerance.absolute_ns = absolute;

  std::ifstream a(first), b(second);
  if (!a || !b) {
    std::fprintf(stderr, "trace-compare: cannot read %s\n", !a ? first.c_str() : second.c_str());
    return 2;
  }
  const auto comparison = sim::compare_serial_traffic(sim::read_serial_traffic(a), sim::read_serial_traffic(b), tolerance);
  std::fputs(sim::describe(comparison).c_str(), stdout);
  return comparison.passed() ? 0 : 1;
}
