// A scenario file: the run's options and the steps that must hold, in order, each within
// a limit of virtual time. Read from YAML; every mistake is one message naming the file,
// line and column (docs/SCENARIOS.md has the reference).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace sim::scenario {

// The serial lines a step can watch, by the device on them.
enum class Line { Module = 0, Motor = 1, Console = 3 };
const char* line_name(Line line);  // "module", "motor", "console"

enum class StepKind {
  Wait,           // text or a regular expression on a line
  ExpectMotor,    // a command the motor board read
  ExpectRequest,  // an HTTP exchange of the module, with its path and query
  Queue,          // a command code at the command server
  SetRssi,        // every reading from now on
  SetPosition,    // the robot's pose
  Fault,          // a device fault on or off
  NoLineError,    // no line error on a line for the step's whole time
  Quiet,          // no byte on a line for the step's whole time
  StackBelow,     // a stack's measured depth (on the image)
  Mark,           // a point in the trace
};
const char* step_kind_name(StepKind kind);

struct Step {
  StepKind kind = StepKind::Mark;
  int line_number = 0;  // where the step begins in the file (1-based)
  std::string name;     // the file's own name for it, or empty
  Nanos within = 0;     // the step's limit of virtual time (for NoLineError and Quiet: its span)
  // Wait, NoLineError and Quiet: the line and which way (true: from the chip, as "tx" in the trace).
  Line line = Line::Console;
  bool from_chip = true;
  std::string text;   // Wait: the text, or the regular expression when `regex`
  bool regex = false;
  // ExpectMotor: the fields to match; -1 or empty for any.
  int motor = -1;
  std::string motor_dir;
  int speed = -1;
  // ExpectRequest: the path, and the query's parameters that must be there with these values.
  std::string path;
  std::map<std::string, std::string> query;
  std::string outcome;  // empty: any
  // Queue: the code; SetRssi: dBm; StackBelow: bytes.
  int value = 0;
  // SetPosition.
  double x = 0, y = 0, heading_deg = 0;
  // Fault: its name and whether it goes on; StackBelow: the task (or "main stack"); Mark: the label.
  std::string label;
  bool on = true;

  // What the step waits for or does, in a few words ("\"Buena calidad\" on the console").
  std::string describe() const;
};

struct Scenario {
  std::string path;  // as given
  std::string name;  // the file's name for it, else the file's base name
  // rover-sim's own options, as command-line words ("--seed", "7", ...), file paths
  // resolved against the scenario's folder.
  std::vector<std::string> option_words;
  std::vector<Step> steps;
};

// Reads and checks `path`. On a mistake returns nullopt with "FILE:LINE:COLUMN: message"
// (or "FILE: message" where no place applies) in `error`. `check_option` is asked about
// each option's words and returns rover-sim's message for a refused one, empty otherwise.
using OptionCheck = std::string (*)(const std::vector<std::string>& words);
std::optional<Scenario> load_scenario(const std::string& path, OptionCheck check_option, std::string& error);

inline constexpr Nanos kDefaultStepLimit = 60'000'000'000;

}  // namespace sim::scenario
