// rover-sim's options for scenario files (the runner itself is sim/scenario).
#include <CLI/CLI.hpp>

#include "sim/run/settings.h"

namespace rover_sim {

// The returned option is kept because the options below are tied to it: used without --scenario,
// they fail during the parse.
void declare_scenario_options(CLI::App& app, RoverSimSettings& settings) {
  auto* scenario = app.add_option("--scenario", settings.scenario_paths,
                                  "Run scenario files (YAML, docs/SCENARIOS.md): each powers the board on and checks its "
                                  "steps; exit 0 when all held, 1 when a step failed, 2 for a mistake in a file")
                       ->type_name("FILE...")
                       ->expected(1, -1);
  app.add_option("--jobs", settings.scenario_jobs, "With --scenario: how many files run at the same time (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1, 64))
      ->needs(scenario);
  app.add_option_function<std::string>(
         "--junit",
         [&settings](const std::string& path) {
           // An empty name is refused, so an empty junit_path can only mean that no report was
           // asked for.
           if (path.empty()) throw CLI::ValidationError("--junit", "the file name is empty");
           settings.junit_path = path;
         },
         "With --scenario: write the results as JUnit XML to FILE (one test case a scenario)")
      ->type_name("FILE")
      ->needs(scenario);
  // An empty group name keeps the option out of the --help listing; it is parsed as usual.
  app.add_option("--scenario-result", settings.scenario_result_path, "")->group("")->needs(scenario);
  // get_option throws when the name is unknown, so --duration has to be declared before this
  // function is called. Giving both options is then a parse error.
  app.get_option("--duration")->excludes(scenario);
}

}  // namespace rover_sim
