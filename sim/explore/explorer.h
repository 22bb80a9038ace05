// The exploration of one scenario, driven from a process that never powers the robot on
// itself: it forks the recording runs that find the window and the shifts to try, then the
// baseline run that forks one run per shift (of its part of the sweep), and reports what
// they found.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "exploration_run.h"

namespace sim::explore {

struct ScenarioReport {
  std::size_t runs = 0;
  std::size_t hangs = 0;  // hangs, halts and runs whose process stopped
  std::size_t divergences = 0;
  std::size_t reorders = 0;  // divergences in which only the order of whole lines differs
  bool failed = false;  // the exploration itself could not run
};

// The process of the part now running (0: none), for a signal to be passed on to.
extern volatile pid_t g_running_part;

// Runs the exploration of `scenario` (of the part `settings.shard` of its sweep) and returns
// its result: the window, the summary of its runs and the wall time; progress goes to
// standard error.
nlohmann::json explore_scenario(const cpu::FirmwareImage& image, const Scenario& scenario, ExploreSettings settings);

// Prints a scenario's result (one part's, or all parts' merged) as the report shows it;
// `program` and `image_path` make up the replay commands.
ScenarioReport print_scenario_result(const nlohmann::json& result, const std::string& program,
                                     const std::string& image_path, std::FILE* out);

// One run with one shift; `until` 0: the end the exploration would give the scenario's
// runs. Returns the process's status: 0 when it ran to the end, 1 when it hung.
int replay_scenario(const cpu::FirmwareImage& image, const Scenario& scenario, ExploreSettings settings, Shift shift,
                    Nanos until);

}  // namespace sim::explore
