// rover-sim --scenario end to end: what a held, a failed and a broken scenario give, the
// JUnit file and parallel files, the replay under gdb of a failed step on the image, and
// scripted RSSI readings reaching the trace (and so the live page).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include "protocol/report_targets.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "scenario_run_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string write_scenario(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name + ".yaml");
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct SimRun {
  int status = -1;
  std::string out, err;
};

// rover-sim with `args`, bounded in wall time.
SimRun rover_sim(const std::string& args) {
  const std::string out = temp_path("out");
  const std::string err = temp_path("err");
  const std::string command = "timeout 300 '" + std::string(ROVER_SIM_PATH) + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  SimRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// The start of every run below: the firmware's HTTP settings are under way.
constexpr const char* kStart = "  - wait: {line: console, text: \"Comandos GET via http\"}\n    within: 12s\n";

struct StepCase {
  const char* name;
  std::string steps;
  int status;
  std::string expected;  // in standard output
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ScenarioStep : public ::testing::TestWithParam<StepCase> {};

// Each kind of step holds when its predicate does and fails, naming itself, when not.
TEST_P(ScenarioStep, HoldsOrFailsAsTheRunDoes) {
  const StepCase& c = GetParam();
  const std::string file =
      write_scenario(c.name, std::string("options:\n  rssi: -45\nsteps:\n") + kStart + c.steps);
  const SimRun r = rover_sim("--scenario '" + file + "'");
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.expected)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ScenarioStep,
    ::testing::Values(
        StepCase{"code_one_moves",
                 "  - queue: forward\n  - expect_motor: {motor: 1, dir: f, speed: 9}\n    within: 30s\n", 0,
                 "step 3 (line 7) expect_motor: a motor command to motor 1 forward at speed 9 at 26.3"},
        StepCase{"wrong_speed", "  - queue: forward\n  - expect_motor: {motor: 1, speed: 5}\n    within: 30s\n", 1,
                 "step 3 (expect_motor): waited 30.000 s of virtual time for a motor command to motor 1 at speed 5"},
        StepCase{"text_never_comes", "  - wait: {line: console, text: \"Motor movido\"}\n    within: 20s\n", 1,
                 "FAIL "},
        StepCase{"regex_on_the_module_answers", "  - wait: {line: module, dir: rx, regex: \"^AOK$\"}\n    within: 5s\n",
                 0, ": AOK\n"},
        StepCase{"quiet_broken", "  - queue: forward\n  - quiet: {line: motor}\n    for: 30s\n", 1,
                 "byte 0x31 on the motor line at 26.3"},
        StepCase{"quiet_kept", "  - quiet: {line: motor}\n    for: 10s\n", 0, "nothing in 10.000 s"},
        StepCase{"request_query", "  - expect_request: {request: rssi-report, dbm: -45}\n    within: 40s\n", 0,
                 "GET " + protocol::rssi_report_target(-45) + " HTTP/1.0: answered (status 200"},
        StepCase{"request_wrong_query", "  - expect_request: {request: rssi-report, dbm: -44}\n    within: 40s\n", 1,
                 "for a request for " + protocol::rssi_report_target(-44)},
        StepCase{"rssi_step", "  - rssi: -61\n  - wait: {line: console, text: \"El RSSI es: -61\"}\n    within: 40s\n",
                 0, "PASS"},
        StepCase{"fault_step",
                 "  - fault: {name: server-refused}\n  - expect_request: {request: command-page, outcome: refused}\n"
                 "    within: 20s\n",
                 0, protocol::command_page_target() + " HTTP/1.0: refused"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ScenarioRun, AFailedStepPrintsWhatItWaitedForTheLastLinesAndTheReplay) {
  const std::string file = write_scenario("fails", std::string("options:\n  rssi: -45\nsteps:\n") + kStart +
                                                       "  - name: never\n    wait: {line: console, text: \"Nunca\"}\n"
                                                       "    within: 5s\n");
  const SimRun r = rover_sim("--scenario '" + file + "' --seed 3");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("FAIL " + file + ":6: step 2 (wait, never): waited 5.000 s of virtual time for \"Nunca\" "
                                                "on the console line (port 3, from the chip), from 9.1"));
  // The console's last lines, up to 20, then the command that replays the run.
  const auto tail = r.out.find("last lines of the console line (port 3, from the chip):\n");
  ASSERT_NE(tail, std::string::npos);
  const auto replay = r.out.find("replay this run under gdb", tail);
  ASSERT_NE(replay, std::string::npos);
  const std::string lines = r.out.substr(tail, replay - tail);
  const auto count = std::count(lines.begin(), lines.end(), '\n') - 1;
  EXPECT_EQ(count, 20) << lines;
  EXPECT_THAT(lines, HasSubstr("  | ********** Comandos GET via http **********\n"));
  EXPECT_THAT(r.out, HasSubstr("--args " + std::string(ROVER_SIM_PATH) + " --seed 3 --scenario " + file + "\n"));
}

TEST(ScenarioRun, TheSameScenarioGivesTheSameReportEveryTime) {
  const std::string file =
      write_scenario("same", std::string("options:\n  rssi: -45\n  seed: 9\nsteps:\n") + kStart +
                                 "  - queue: left\n  - expect_request: {request: status-report}\n    within: 60s\n"
                                 "  - wait: {line: console, regex: \"Dato 3\"}\n    within: 40s\n");
  const SimRun a = rover_sim("--scenario '" + file + "'");
  const SimRun b = rover_sim("--scenario '" + file + "'");
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(a.out, b.out);
}

TEST(ScenarioRun, AMistakeInTheFileIsOneLineWithItsPlaceAndStatus2) {
  const std::string file = write_scenario("mistake", "steps:\n  - queue: 9\n");
  const SimRun r = rover_sim("--scenario '" + file + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, file + ":2:12: the command code must be a whole number from 0 to 4, not '9'\n");
  EXPECT_EQ(r.out, "");
  // An option in the file and on the command line both.
  const std::string seeded = write_scenario("seeded", "options:\n  seed: 4\nsteps:\n  - mark: a\n");
  const SimRun twice = rover_sim("--scenario '" + seeded + "' --seed 5");
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "rover-sim: " + seeded + ": --seed is in the scenario's options and on the command line\n");
  // A mistake in any of several files stops the set before anything runs.
  const std::string good = write_scenario("good_of_two", "steps:\n  - mark: a\n");
  const SimRun set = rover_sim("--scenario '" + good + "' '" + file + "' --jobs 2");
  EXPECT_EQ(set.status, 2);
  EXPECT_THAT(set.err, HasSubstr(file + ":2:12: "));
  EXPECT_EQ(set.out, "");
}

struct LineClockCase {
  const char* name;
  const char* percent;
  int status;
  const char* expected;  // in standard output
};

void PrintTo(const LineClockCase& c, std::ostream* os) { *os << c.name; }

class ScenarioLineClock : public ::testing::TestWithParam<LineClockCase> {};

// The start-up dialogue runs first whatever the lines make of it (nothing comes to the chip
// on the console line); then the module line is checked from power-on. -5 % and +6 % are
// past what the module's and the chip's receivers take.
TEST_P(ScenarioLineClock, NoLineErrorHoldsAtOnePercentAndFailsWhereTheLineBreaks) {
  const LineClockCase& c = GetParam();
  const std::string file = write_scenario(
      c.name, std::string("options:\n  rssi: -45\n  line-clock-error: ") + c.percent +
                  "\nsteps:\n  - quiet: {line: console, dir: rx}\n    for: 12s\n"
                  "  - no_line_error: {line: module, since: start}\n    for: 1ms\n");
  const SimRun r = rover_sim("--scenario '" + file + "'");
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.expected)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    LineClock, ScenarioLineClock,
    ::testing::Values(LineClockCase{"slow_1", "-1", 0, "PASS"}, LineClockCase{"fast_1", "1", 0, "PASS"},
                      LineClockCase{"slow_5", "-5", 1,
                                    "step 2 (no_line_error): a line error on the module line before this step, at "},
                      LineClockCase{"fast_6", "6", 1,
                                    "step 2 (no_line_error): a line error on the module line before this step, at "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The debugger holds one run: with several files (each its own process) or a JUnit set,
// --gdb would have nothing to attach to.
TEST(ScenarioRun, GdbWithASetOfRunsIsRefused) {
  const std::string a = write_scenario("gdb_a", "steps:\n  - mark: a\n");
  const std::string b = write_scenario("gdb_b", "steps:\n  - mark: b\n");
  const std::string image = "--image '" + std::string(ROVER_IMAGE_PATH) + "' --gdb 0";
  const SimRun two = rover_sim(image + " --scenario '" + a + "' '" + b + "'");
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err, "rover-sim: --gdb debugs one run: give it one scenario file, not 2\n");
  EXPECT_EQ(two.out, "");
  const SimRun junit = rover_sim(image + " --scenario '" + a + "' --junit '" + temp_path("gdb.xml") + "'");
  EXPECT_EQ(junit.status, 2);
  EXPECT_EQ(junit.err, "rover-sim: --gdb debugs one run: leave --junit out (it is for a set of runs)\n");
  EXPECT_EQ(junit.out, "");
}

TEST(ScenarioRun, SeveralFilesRunInParallelAndTheJUnitFileHasEach) {
  const std::string pass = write_scenario("set_pass", std::string("steps:\n") + kStart + "  - mark: there\n");
  const std::string fail = write_scenario(
      "set_fail", std::string("steps:\n") + kStart + "  - quiet: {line: module}\n    for: 20s\n");
  const std::string junit = temp_path("junit.xml");
  const SimRun r = rover_sim("--scenario '" + pass + "' '" + fail + "' '" + pass + "' --jobs 3 --junit '" + junit + "'");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Reports whole and in the files' order, whatever order the runs ended in.
  const auto first = r.out.find("PASS " + pass);
  const auto second = r.out.find("FAIL " + fail + ":4: step 2 (quiet)");
  const auto third = r.out.find("PASS " + pass, first + 1);
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  ASSERT_NE(third, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_THAT(r.out, HasSubstr("2 of 3 scenarios passed\n"));
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(junit.c_str()), tinyxml2::XML_SUCCESS);
  const auto* suite = doc.FirstChildElement("testsuites")->FirstChildElement("testsuite");
  int cases = 0;
  int failures = 0;
  for (auto* c = suite->FirstChildElement("testcase"); c != nullptr; c = c->NextSiblingElement("testcase")) {
    ++cases;
    failures += c->FirstChildElement("failure") != nullptr;
  }
  EXPECT_EQ(cases, 3);
  EXPECT_EQ(failures, 1);
  std::remove(junit.c_str());
}

// Scripted readings are traced as the world's are: the live page's chart and heat map
// are fed from these records.
TEST(ScenarioRun, ScriptedRssiReadingsReachTheTrace) {
  const std::string trace = temp_path("rssi.jsonl");
  const SimRun r = rover_sim("--speed max --duration 60s --web-server 127.0.0.1:1 --rssi -62,-48 --trace '" + trace + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(trace);
  std::vector<int> readings;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"ev\":\"rssi\"") == std::string::npos) continue;
    const auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(j.contains("x") && j.contains("y")) << line;
    readings.push_back(j.at("dbm").get<int>());
  }
  ASSERT_GE(readings.size(), 2u);
  EXPECT_EQ(readings[0], -62);
  EXPECT_EQ(readings[1], -48);
  std::remove(trace.c_str());
}

// A step that fails on the image prints the command that replays the run under gdb; that
// command, run, holds the core at the same step for the debugger, which sees the program
// exit with status 1 when it lets the core go on.
TEST(ScenarioReplay, TheReplayCommandReproducesTheFailureUnderGdb) {
  const std::string file =
      write_scenario("replay", std::string("options:\n  rssi: -45\nsteps:\n") + kStart +
                                   "  - queue: right\n  - expect_motor: {motor: 2, dir: r}\n    within: 20s\n");
  const SimRun first = rover_sim("--image '" + std::string(ROVER_IMAGE_PATH) + "' --scenario '" + file + "'");
  ASSERT_EQ(first.status, 1) << first.out << first.err;
  const auto fail_at = first.out.find("FAIL ");
  ASSERT_NE(fail_at, std::string::npos);
  const std::string fail_line = first.out.substr(fail_at, first.out.find('\n', fail_at) - fail_at);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex("\n  (\\S*rover-sim\\S* [^\n]* --gdb )3333\n")))
      << first.out;
  // Port 0: a free port, as other runs share this machine.
  const std::string replay = m[1].str() + "0";
  const std::string out = temp_path("replay_out");
  const std::string err = temp_path("replay_err");
  const std::string background = "timeout 300 " + replay + " >'" + out + "' 2>'" + err + "' &";
  ASSERT_EQ(std::system(background.c_str()), 0);
  int port = 0;
  const std::regex listening("GDB remote on 127\\.0\\.0\\.1:([0-9]+)");
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::smatch p;
    const std::string text = slurp(err);
    if (std::regex_search(text, p, listening)) port = std::stoi(p[1].str());
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << slurp(err);
  const std::string gdb_out = temp_path("gdb_out");
  const std::string gdb = "timeout 300 gdb-multiarch -batch -nx '" + std::string(ROVER_IMAGE_PATH) +
                          "' -ex 'target remote 127.0.0.1:" + std::to_string(port) +
                          "' -ex continue -ex 'info registers pc' -ex continue >'" + gdb_out + "' 2>&1";
  EXPECT_EQ(std::system(gdb.c_str()), 0);
  const std::string session = slurp(gdb_out);
  // "Program" or, with the kernel's tasks as threads, "Thread N \"Status\"".
  EXPECT_THAT(session, HasSubstr(" received signal SIGTRAP"));
  EXPECT_THAT(session, HasSubstr("exited with code 01"));
  // The replay failed at the same step at the same virtual time.
  for (int i = 0; i < 200 && slurp(out).find("replay this run") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(slurp(out), HasSubstr(fail_line + "\n"));
  EXPECT_THAT(slurp(err), HasSubstr("the core holds at the failed step for the debugger"));
  for (const auto& p : {out, err, gdb_out}) std::remove(p.c_str());
}

}  // namespace

namespace {

// On the host build the replay is the host's gdb, which stops at the runner's failure.
TEST(ScenarioReplay, OnTheHostBuildTheReplayStopsAtTheFailureInTheHostsGdb) {
  const std::string file = write_scenario(
      "host_replay", std::string("options:\n  rssi: -45\nsteps:\n") + kStart +
                         "  - name: never\n    wait: {line: console, text: \"Nunca\"}\n    within: 5s\n");
  const SimRun first = rover_sim("--scenario '" + file + "'");
  ASSERT_EQ(first.status, 1) << first.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex("\n  gdb ([^\n]*--args [^\n]*)\n"))) << first.out;
  const std::string out = temp_path("host_gdb_out");
  // The same command, in batch mode, with a backtrace once it stops.
  std::string command = m[1].str();
  command.insert(command.find(" --args "), " -ex bt");
  const std::string gdb = "timeout 300 gdb -batch -nx " + command + " >'" + out + "' 2>&1 </dev/null";
  std::system(gdb.c_str());
  const std::string session = slurp(out);
  EXPECT_THAT(session, HasSubstr("Breakpoint 1, sim::scenario::ScenarioRunner::failed")) << session;
  // The run stopped at the same step: the failure's own words are its argument.
  EXPECT_THAT(session, HasSubstr("waited 5.000 s of virtual time for \\\"Nunca\\\"")) << session;
  std::remove(out.c_str());
}

}  // namespace
