/*
 * Builds the table of scenarios on first use and serves it read-only, whole or by name. The
 * entries are fixed apart from the fault ones, which follow the list wifly_faults() returns, so a
 * fault added there gets its own scenario.
 */
#include "scenarios.h"

#include "sim/wifly/wifly_faults.h"

namespace sim::explore {
namespace {

// Good coverage, so that a cycle ends after its reports instead of searching.
constexpr int kGoodRssi = -45;

std::vector<Scenario> make_scenarios() {
  std::vector<Scenario> all;
  all.push_back({"startup", "power-on to the scheduler's start (device bytes shifted)", WindowKind::Startup, 1,
                 {kGoodRssi}, {}});
  for (int code = 0; code <= 4; ++code)
    all.push_back({"code-" + std::to_string(code), "one whole cycle of code " + std::to_string(code), WindowKind::Cycle,
                   code, {kGoodRssi}, {}});
  all.push_back({"coverage", "a cycle of code 1 with poor coverage: the search steps forward twice",
                 WindowKind::Cycle, 1, {-60, -55, kGoodRssi}, {}});
  all.push_back({"timeout-fetch", "the Status task's queue time-out while Control sends a command to the module",
                 WindowKind::TimeoutDuringFetch, std::nullopt, {kGoodRssi}, {}});
  for (const auto& fault : sim::wifly::wifly_faults()) {
    // The same name labels the scenario and fills its list of faults, so "fault-" plus a fault's
    // name finds the run that has it switched on.
    all.push_back({"fault-" + std::string(fault.name), "a cycle of code 1 with --fault " + std::string(fault.name),
                   WindowKind::Cycle, 1, {kGoodRssi}, {std::string(fault.name)}});
  }
  return all;
}

}  // namespace

std::span<const Scenario> scenarios() {
  // Built once and never changed, so the span and the pointers find_scenario returns stay valid
  // after the call.
  static const std::vector<Scenario> all = make_scenarios();
  return all;
}

// Matches the exact name, and gives null for an unknown one, which the caller must check.
const Scenario* find_scenario(const std::string& name) {
  for (const auto& s : scenarios())
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace sim::explore
