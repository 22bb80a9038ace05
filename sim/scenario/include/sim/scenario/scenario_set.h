// Several scenario files at once: each runs in a fresh rover-sim process of its own (a
// power-on is a fresh process, so every run is as deterministic alone as beside others),
// at most `jobs` at a time; their reports are printed whole, in the order the files were
// given, and JUnit XML is written when asked for.
#pragma once

#include <string>
#include <vector>

namespace sim::scenario {

// The command line's words without the runner's own options (--scenario and its files,
// --jobs, --junit, --scenario-result, --gdb): what each scenario's run passes on.
std::vector<std::string> passed_on_words(int argc, char** argv);

// A word for a POSIX shell: quoted unless it is plain.
std::string shell_word(const std::string& word);

// Runs `files` with rover-sim at `program` (argv[0] as given) and the passed-on words;
// returns the status: 0 all passed, 1 one failed or a run broke down.
int run_scenario_set(const std::string& program, const std::vector<std::string>& words,
                     const std::vector<std::string>& files, int jobs, const std::string& junit_path);

}  // namespace sim::scenario
