// What a scenario's run found, step by step: written by the run as JSON, read back by the
// runner of a set of files, and written out for CI as JUnit XML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::scenario {

struct StepResult {
  int index = 0;  // 1-based
  int line = 0;   // in the scenario file
  std::string kind;
  std::string name;
  std::string description;
  std::string status;  // "held", "failed", "not reached"
  std::uint64_t began_ns = 0;
  std::uint64_t ended_ns = 0;
  std::string note;
};

struct ScenarioResult {
  std::string file;
  std::string name;
  bool passed = false;
  std::uint64_t virtual_ns = 0;
  std::vector<StepResult> steps;
  std::string failure;  // the whole failure report, as printed
  std::string error;    // the run ended without a result (a crash, an error of the run itself)
};

std::string to_json(const ScenarioResult& result);
std::optional<ScenarioResult> from_json(const std::string& text);
// One <testcase> per scenario, its steps as properties; a failed one carries the report.
std::string to_junit(const std::vector<ScenarioResult>& results);

}  // namespace sim::scenario
