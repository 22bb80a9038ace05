// Scenario files: what a good one becomes, and the one line (file, line, column) that
// each kind of mistake gives.
#include "sim/scenario/scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "protocol/command_code.h"
#include "protocol/firmware_paths.h"
#include "sim/run/settings.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes the text to a temporary file and returns its path. The process id in the name keeps test
// processes running side by side apart. Binary mode writes the bytes as given. The stream is a
// temporary that closes at the end of its statement, so the file is complete before the path is
// returned.
std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "scenario_" + std::to_string(getpid()) + "_" + name + ".yaml";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// One file uses each kind of step once, so the checks below go through the step list by position;
// a step added in the middle moves all the later ones.
TEST(ScenarioFile, AGoodFileGivesItsOptionsAsRoverSimWordsAndItsStepsInOrder) {
  const std::string path = write_file("good", R"(name: a good one
options:
  seed: 7
  fault: [server-silent, wifly-late]
  rssi: -62,-40
  world: rooms/room.json
steps:
  - wait: {line: module, dir: rx, regex: "^AOK$"}
    within: 1.5s
  - expect_motor: {motor: 2, dir: r, speed: 9}
  - expect_request: {path: /any/page.php, query: {level: 3}, outcome: answered}
    within: 30s
  - queue: 4
  - rssi: -51
  - position: {x: 2.5, y: -1, heading: 90}
  - fault: {name: wifly-late, on: false}
  - no_line_error: {line: motor}
    for: 10s
  - quiet: {line: console}
    for: 2s
  - stack_below: {task: Status, bytes: 800}
  - name: the end
    mark: done
)");
  std::string error;
  // Options are checked by rover-sim's own parser, but the world file here does not exist.
  const auto s = sim::scenario::load_scenario(
      path, [](const std::vector<std::string>&) { return std::string(); }, error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->name, "a good one");
  // A relative world path is taken from the scenario file's own folder, not from the directory the
  // test runs in.
  const std::string folder = path.substr(0, path.rfind('/'));
  // A list under an option repeats the option word for each item, so the two faults become two
  // --fault pairs. The text "-62,-40" is a single value and stays one word.
  EXPECT_EQ(s->option_words, (std::vector<std::string>{"--seed", "7", "--fault", "server-silent", "--fault", "wifly-late",
                                                       "--rssi", "-62,-40", "--world", folder + "/rooms/room.json"}));
  ASSERT_EQ(s->steps.size(), 11u);
  using K = sim::scenario::StepKind;
  const auto& w = s->steps[0];
  EXPECT_EQ(w.kind, K::Wait);
  EXPECT_EQ(w.line_number, 8);
  EXPECT_EQ(w.line, sim::scenario::Line::Module);
  // Direction rx means bytes that the chip receives, so they do not come from the chip.
  EXPECT_FALSE(w.from_chip);
  EXPECT_TRUE(w.regex);
  EXPECT_EQ(w.within, 1'500'000'000u);
  EXPECT_EQ(s->steps[1].kind, K::ExpectMotor);
  // This step gives no "within" and gets the default limit.
  EXPECT_EQ(s->steps[1].within, sim::scenario::kDefaultStepLimit);
  EXPECT_EQ(s->steps[1].motor, 2);
  EXPECT_EQ(s->steps[1].motor_dir, "r");
  EXPECT_EQ(s->steps[1].speed, 9);
  EXPECT_EQ(s->steps[2].path, "/any/page.php");
  // The file gives the level as the number 3, but query values are kept as text, so it is compared
  // with "3".
  EXPECT_EQ(s->steps[2].query.at("level"), "3");
  EXPECT_EQ(s->steps[2].outcome, "answered");
  // The queue and rssi steps both keep their number in value; the step's kind tells which one is
  // meant.
  EXPECT_EQ(s->steps[3].value, 4);
  EXPECT_EQ(s->steps[4].value, -51);
  EXPECT_DOUBLE_EQ(s->steps[5].y, -1);
  EXPECT_DOUBLE_EQ(s->steps[5].heading_deg, 90);
  EXPECT_FALSE(s->steps[6].on);
  EXPECT_EQ(s->steps[7].kind, K::NoLineError);
  // The time under "for" is stored in the same field as a "within". For this kind it is how long
  // the line must stay without errors, not a limit for something to happen.
  EXPECT_EQ(s->steps[7].within, 10'000'000'000u);
  EXPECT_EQ(s->steps[8].kind, K::Quiet);
  // label serves two kinds of step: the task's name for stack_below, and here below the text of a
  // mark.
  EXPECT_EQ(s->steps[9].label, "Status");
  EXPECT_EQ(s->steps[10].name, "the end");
  EXPECT_EQ(s->steps[10].label, "done");
}

// The firmware's requests and commands by name become its paths, queries and codes.
TEST(ScenarioFile, RequestsAndCommandsByNameAreTheFirmwaresOwn) {
  // The status report names its command once by word and once by number, and the rssi report comes
  // with and without its value, so both ways of writing are covered.
  const std::string path = write_file("named", R"(steps:
  - expect_request: {request: command-page, outcome: answered}
  - expect_request: {request: status-report, command: left}
  - expect_request: {request: status-report, command: 0}
  - expect_request: {request: rssi-report, dbm: -45}
  - expect_request: {request: rssi-report}
  - queue: back
  - queue: 2
  - wait: {line: module, text: "GET${{command-page}} and {{rssi-report}}"}
)");
  std::string error;
  const auto s = sim::scenario::load_scenario(path, &rover_sim::check_option_words, error);
  ASSERT_TRUE(s) << error;
  ASSERT_EQ(s->steps.size(), 8u);
  using Query = std::map<std::string, std::string>;
  // The expected keys come from the protocol's own constants, so the test follows the firmware if
  // they change.
  const std::string status_key(protocol::kStatusReportQuery), rssi_key(protocol::kRssiReportQuery);
  // The entries stand in the order of the file's first five steps and are matched to them by
  // index. A report named without its value gives an empty query.
  const struct {
    std::string_view path;
    Query query;
  } requests[] = {
      {protocol::kCommandPagePath, {}},
      {protocol::kStatusReportPath, {{status_key, std::to_string(static_cast<int>(protocol::CommandCode::kLeft))}}},
      {protocol::kStatusReportPath, {{status_key, "0"}}},
      {protocol::kRssiReportPath, {{rssi_key, "-45"}}},
      {protocol::kRssiReportPath, {}},
  };
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    // Adds the index to the message of a failure, since the comparisons in the loop do not say
    // which request they are about.
    SCOPED_TRACE(i);
    EXPECT_EQ(s->steps[i].path, requests[i].path);
    EXPECT_EQ(s->steps[i].query, requests[i].query);
  }
  EXPECT_EQ(s->steps[0].outcome, "answered");
  EXPECT_EQ(s->steps[5].value, static_cast<int>(protocol::CommandCode::kBack));
  EXPECT_EQ(s->steps[6].value, 2);
  // Only the names in double braces are replaced; the dollar sign in front of the first one stays
  // in the text.
  EXPECT_EQ(s->steps[7].text,
            "GET$" + std::string(protocol::kCommandPagePath) + " and " + std::string(protocol::kRssiReportPath));
}

// One faulty file and the error it must give. The name also becomes part of the file's name and of
// the test's name, so it has to be unique and consist of letters, digits and underscores.
struct Mistake {
  const char* name;
  const char* text;
  const char* place;    // ":LINE:COLUMN: "
  const char* message;  // part of the message
};

// GoogleTest finds this by argument lookup, so it must stay in the same namespace as Mistake.
// Without it a failing case would show the struct's raw bytes.
void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

class ScenarioFileMistake : public ::testing::TestWithParam<Mistake> {};

// The real option check runs here, so mistakes in the options are found by rover-sim's own parser
// and must still come out with a place in the scenario file.
TEST_P(ScenarioFileMistake, IsOneLineNamingTheFileLineAndColumn) {
  const Mistake& m = GetParam();
  const std::string path = write_file(m.name, m.text);
  std::string error;
  const auto s = sim::scenario::load_scenario(path, &rover_sim::check_option_words, error);
  EXPECT_FALSE(s);
  // The place ends with a colon and a space, so the column is compared whole: an error at column
  // 15 cannot pass for one at column 1.
  EXPECT_THAT(error, StartsWith(path + m.place));
  // The yaml_syntax case has an empty message, which any text contains; for it only the place and
  // the single line are checked.
  EXPECT_THAT(error, HasSubstr(m.message));
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Lines and columns count from 1, and the place is that of the offending word. In "two_things"
// column 15 is the second key, queue, since the first is still fine by itself. In "option_fault"
// column 26 is the item "nope" and not the start of the list. An option that rover-sim does not
// know is reported at its value, column 11, but one reserved for the command line at its key,
// column 3.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, ScenarioFileMistake,
    ::testing::Values(
        Mistake{"yaml_syntax", "steps:\n  - wait: {line: console, text: \"x\"\n", ":3:1: ", ""},
        Mistake{"not_a_mapping", "- 1\n- 2\n", ":1:1: ", "a scenario is a mapping"},
        Mistake{"unknown_top_key", "nmae: x\nsteps: [{mark: a}]\n", ":1:1: ", "'nmae' is not a field of a scenario"},
        Mistake{"no_steps", "name: x\n", ":1:1: ", "has no steps"},
        Mistake{"unknown_step", "steps:\n  - mark: a\n  - wiat: {line: console}\n", ":3:5: ", "'wiat' is not a step"},
        Mistake{"two_things", "steps:\n  - {mark: a, queue: 1}\n", ":2:15: ", "a step does one thing"},
        Mistake{"bad_line", "steps:\n  - wait: {line: radio, text: x}\n", ":2:18: ", "'radio' is not a line"},
        Mistake{"bad_dir", "steps:\n  - wait: {line: motor, dir: up, text: x}\n", ":2:30: ", "not a direction"},
        Mistake{"bad_regex", "steps:\n  - wait: {line: console, regex: \"(\"}\n",
                ":2:34: ", "not a regular expression"},
        Mistake{"no_text", "steps:\n  - wait: {line: console}\n", ":2:11: ", "wait needs text or regex"},
        Mistake{"bad_since", "steps:\n  - no_line_error: {line: motor, since: now}\n", ":2:41: ", "since takes start"},
        Mistake{"bad_limit", "steps:\n  - mark: a\n    within: 5 s\n", ":3:13: ", "'5 s' is not a time"},
        Mistake{"code_out_of_range", "steps:\n  - queue: 5\n", ":2:12: ", "from 0 to 4"},
        Mistake{"unknown_command", "steps:\n  - queue: sideways\n",
                ":2:12: ", "'sideways' is not a command: stop, forward"},
        Mistake{"unknown_request", "steps:\n  - expect_request: {request: status}\n",
                ":2:31: ", "'status' is not a request: command-page"},
        Mistake{"request_and_path", "steps:\n  - expect_request: {request: command-page, path: /a}\n",
                ":2:31: ", "by name or a path, not both"},
        Mistake{"value_of_another_request", "steps:\n  - expect_request: {request: rssi-report, command: stop}\n",
                ":2:53: ", "'command' is not a field of the rssi-report"},
        Mistake{"status_of_no_command", "steps:\n  - expect_request: {request: status-report, command: up}\n",
                ":2:55: ", "'up' is not a command"},
        Mistake{"unknown_path_name", "steps:\n  - wait: {line: module, text: \"GET${{feed}}\"}\n",
                ":2:32: ", "'{{feed}}' names no request"},
        Mistake{"bad_motor", "steps:\n  - expect_motor: {motor: 3}\n", ":2:27: ", "from 1 to 2"},
        Mistake{"bad_fault", "steps:\n  - fault: {name: wifly-loud}\n", ":2:19: ", "'wifly-loud' is not a known fault"},
        Mistake{"bad_outcome", "steps:\n  - expect_request: {path: /a, outcome: late}\n", ":2:41: ", "not an outcome"},
        Mistake{"bad_path", "steps:\n  - expect_request: {path: a}\n", ":2:28: ", "begins with '/'"},
        Mistake{"bad_position", "steps:\n  - position: {x: one, y: 2}\n", ":2:19: ", "x must be a number"},
        Mistake{"option_value", "options:\n  seed: -3\nsteps: [{mark: a}]\n", ":2:9: ", "--seed: '-3' is not a seed"},
        Mistake{"option_fault", "options:\n  fault: [server-silent, nope]\nsteps: [{mark: a}]\n",
                ":2:26: ", "'nope' is not a known fault"},
        Mistake{"unknown_option", "options:\n  colour: red\nsteps: [{mark: a}]\n",
                ":2:11: ", "'--colour' is not an option of rover-sim"},
        Mistake{"command_line_option", "options:\n  image: x.elf\nsteps: [{mark: a}]\n",
                ":2:3: ", "'image' is an option of the command line"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With no text to point into, the message has the path but no line or column. It is compared
// whole, so nothing may be added to it.
TEST(ScenarioFile, AFileThatCannotBeReadIsNamed) {
  std::string error;
  EXPECT_FALSE(sim::scenario::load_scenario("/nonexistent/x.yaml", &rover_sim::check_option_words, error));
  EXPECT_EQ(error, "/nonexistent/x.yaml: cannot read the scenario file");
}

}  // namespace
