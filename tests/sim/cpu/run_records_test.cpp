// What rover-sim --image writes about a run besides its trace: the image's line coverage
// as an lcov tracefile (read back by Debian's lcov and made into HTML by its genhtml), and
// the cycle profile in speedscope's file format (checked against speedscope's own schema).
// Neither changes the run: its trace is the plain run's, byte for byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "child_process.h"
#include "web_stand_in.h"

namespace {

using namespace std::chrono_literals;
using gdb_test::ChildProcess;
using gdb_test::WebServer;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> rover_sim(const WebServer& web, const std::string& trace, const std::string& duration = "30s",
                                   bool image = true) {
  std::vector<std::string> argv = {ROVER_SIM_PATH, "--speed", "max", "--duration", duration,
                                   "--rssi", "-45", "--web-server", web.address(), "--trace", trace};
  if (image) argv.insert(argv.begin() + 1, {"--image", ROVER_FIRMWARE_ELF});
  return argv;
}

// FNDA counts by function name, DA counts by (file, line), from an lcov tracefile; and the
// functions whose first line has no DA record in their file's section ("file:line name"),
// which lcov 2's genhtml refuses.
struct Tracefile {
  std::map<std::string, long> functions;
  std::map<std::pair<std::string, int>, long> lines;
  std::vector<std::string> functions_on_no_line;
};

// A tracefile names where each function begins, not where it ends: lcov 2 would guess the
// end from the next function's start and count the lines of a function inlined everywhere
// (none of its own in the image) as its neighbour's. lcov 1 ignores the setting.
constexpr const char* kNoDerivedEnds = "derive_function_end_line=0";

Tracefile read_tracefile(const std::string& text) {
  Tracefile t;
  std::istringstream in(text);
  std::string line, file;
  std::map<int, std::string> starts;  // FN lines of this section
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) file = line.substr(3);
    if (line.rfind("FN:", 0) == 0) {  // FN:LINE,NAME
      const auto comma = line.find(',');
      starts[std::stoi(line.substr(3, comma - 3))] = line.substr(comma + 1);
    }
    if (line == "end_of_record") {
      for (const auto& [start, name] : starts)
        if (t.lines.count({file, start}) == 0)
          t.functions_on_no_line.push_back(file + ":" + std::to_string(start) + " " + name);
      starts.clear();
    }
    if (line.rfind("FNDA:", 0) == 0) {  // FNDA:COUNT,NAME
      const auto comma = line.find(',');
      t.functions[line.substr(comma + 1)] = std::stol(line.substr(5, comma - 5));
    }
    if (line.rfind("FNA:", 0) == 0) {  // lcov 2's FNA:INDEX,COUNT,NAME
      const auto first = line.find(','), second = line.find(',', first + 1);
      t.functions[line.substr(second + 1)] = std::stol(line.substr(first + 1, second - first - 1));
    }
    if (line.rfind("DA:", 0) == 0) {
      const auto comma = line.find(',');
      t.lines[{file, std::stoi(line.substr(3, comma - 3))}] = std::stol(line.substr(comma + 1));
    }
  }
  return t;
}

int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  ChildProcess p(argv);
  if (!p.started()) return -1;
  const auto status = p.wait(120s);
  if (out) *out = p.out() + p.err();
  return status.value_or(-1);
}

TEST(RunRecords, CoverageAndProfileOfAnImageRunAreReadByTheirOwnToolsAndLeaveTheTraceAsItWas) {
  WebServer web;
  const std::string dir = ::testing::TempDir() + "run_records_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string recorded = dir + "/recorded.jsonl", plain = dir + "/plain.jsonl";
  const std::string coverage = dir + "/coverage.info", profile = dir + "/profile.json";

  auto argv = rover_sim(web, recorded);
  argv.insert(argv.end(), {"--coverage", coverage, "--profile", profile});
  ChildProcess sim(argv);
  ASSERT_TRUE(sim.started());
  ASSERT_EQ(sim.wait(180s), 0) << sim.err();
  ChildProcess again(rover_sim(web, plain));
  ASSERT_EQ(again.wait(180s), 0) << again.err();
  const std::string a = slurp(recorded), b = slurp(plain);
  EXPECT_GT(a.size(), 100000u);
  EXPECT_TRUE(a == b) << "the recorded run's trace differs from the plain run's";

  // Coverage: the command code 1 ran the forward step, the coverage search never ran at a
  // good reading, and the stack overflow hook never ran.
  const Tracefile t = read_tracefile(slurp(coverage));
  std::string on_no_line;
  for (const auto& f : t.functions_on_no_line) on_no_line += "\n  " + f;
  EXPECT_TRUE(t.functions_on_no_line.empty()) << "functions that begin on a line without a DA record:" << on_no_line;
  EXPECT_GT(t.functions.at("_Z12MotorControli"), 0);
  EXPECT_GT(t.functions.at("MotorStep"), 0);
  EXPECT_EQ(t.functions.at("_Z14MotorCoberturaii"), 0);
  EXPECT_EQ(t.functions.at("vApplicationStackOverflowHook"), 0);
  const std::string main_cpp = std::string(ROVER_SOURCE_DIR) + "/application/main.cpp";
  // main() creates the tasks once; the Status task's loop runs many times.
  std::string source = slurp(main_cpp);
  int create_line = 0, receive_line = 0, n = 0;
  std::istringstream lines(source);
  for (std::string l; std::getline(lines, l);) {
    ++n;
    if (l.find("xTaskCreate(GetControlTelvora") != std::string::npos) create_line = n;
    if (l.find("xStatus = xQueueReceive(") != std::string::npos) receive_line = n;
  }
  ASSERT_GT(create_line, 0);
  ASSERT_GT(receive_line, 0);
  EXPECT_EQ(t.lines.at({main_cpp, create_line}), 1);
  EXPECT_GT(t.lines.at({main_cpp, receive_line}), 1);

  std::string summary;
  ASSERT_EQ(run({LCOV_PATH, "--rc", kNoDerivedEnds, "--summary", coverage}, &summary), 0) << summary;
  EXPECT_TRUE(std::regex_search(summary, std::regex(R"(lines\.+: [0-9.]+% \([0-9]+ of [0-9]+ lines\))"))) << summary;
  std::string html;
  ASSERT_EQ(
      run({GENHTML_PATH, "--quiet", "--rc", kNoDerivedEnds, "--output-directory", dir + "/html", coverage}, &html), 0)
      << html;
  EXPECT_TRUE(std::filesystem::exists(dir + "/html/index.html"));

  // The profile: valid for speedscope's schema; its cycles are the core's; the tasks and
  // the tick's handler are roots; the busy waits show as skipped.
  // The schema comes with the npm packages scripts/setup installs: without them (a build that
  // skipped the set-up) every other check still runs and the test then counts as skipped.
  const std::filesystem::path schema = SPEEDSCOPE_SCHEMA;
  const bool without_npm_packages = !std::filesystem::exists(schema.parent_path().parent_path().parent_path());
  if (!without_npm_packages) {
    std::string validation;
    ASSERT_EQ(run({PYTHON3_PATH, "-c",
                   "import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[1])), "
                   "json.load(open(sys.argv[2])))",
                   profile, SPEEDSCOPE_SCHEMA},
                  &validation),
              0)
        << validation;
  }
  const auto doc = nlohmann::json::parse(slurp(profile));
  const auto& frames = doc["shared"]["frames"];
  const auto& p = doc["profiles"][0];
  std::map<std::string, std::uint64_t> roots;
  std::uint64_t total = 0, skipped_in_spin = 0;
  for (std::size_t i = 0; i < p["samples"].size(); ++i) {
    const auto& stack = p["samples"][i];
    const std::uint64_t w = p["weights"][i];
    total += w;
    roots[frames[stack[0].get<std::size_t>()]["name"]] += w;
    const std::size_t depth = stack.size();
    if (depth >= 2 && frames[stack[depth - 1].get<std::size_t>()]["name"] == "[skipped wait]" &&
        frames[stack[depth - 2].get<std::size_t>()]["name"] == "PlatformSpin(unsigned long)")
      skipped_in_spin += w;
  }
  std::smatch cycles;
  ASSERT_TRUE(std::regex_search(sim.err(), cycles, std::regex("core: ([0-9]+) cycles"))) << sim.err();
  EXPECT_EQ(total, std::stoull(cycles[1]));
  for (const char* root : {"main", "task Status", "task Control", "exception 15: xPortSysTickHandler",
                           "exception 14: xPortPendSVHandler"})
    EXPECT_GT(roots[root], 0u) << root;
  EXPECT_GT(skipped_in_spin, total / 2);
  std::filesystem::remove_all(dir);
  if (without_npm_packages)
    GTEST_SKIP() << "the profile was not checked against speedscope's schema: "
                 << schema.parent_path().parent_path().parent_path() << " is missing (scripts/setup installs it)";
}

// Register traffic: the chosen peripherals' accesses, each with its register's name, the
// value, the instruction's PC and the task on the core, in the JSON trace and the Perfetto
// trace; every other record as in the plain run. On the host build (the firmware through
// the host device header) the same, without a PC; the host kernel sets the SysTick itself.
class RegisterTraffic : public ::testing::TestWithParam<bool> {};

TEST_P(RegisterTraffic, RegisterTrafficOfTheChosenPeripheralsIsInBothTraces) {
  const bool image = GetParam();
  WebServer web;
  const std::string dir = ::testing::TempDir() + "run_registers_" + std::to_string(getpid()) + (image ? "_image" : "_host");
  std::filesystem::create_directories(dir);
  const std::string traced = dir + "/registers.jsonl", plain = dir + "/plain.jsonl", perfetto = dir + "/perfetto.json";
  auto argv = rover_sim(web, traced, "15s", image);
  argv.insert(argv.end(), {"--trace-registers", "UART0,SysTick", "--perfetto", perfetto});
  ChildProcess sim(argv);
  ASSERT_TRUE(sim.started());
  ASSERT_EQ(sim.wait(180s), 0) << sim.err();
  ChildProcess again(rover_sim(web, plain, "15s", image));
  ASSERT_EQ(again.wait(180s), 0) << again.err();

  std::istringstream lines(slurp(traced));
  std::string others;
  std::set<std::string> seen;  // "op name task"
  bool pc_in_send = false;
  for (std::string l; std::getline(lines, l);) {
    const auto j = nlohmann::json::parse(l);
    if (j["ev"] != "register") {
      others += l + "\n";
      continue;
    }
    const std::string name = j.value("name", "");
    EXPECT_TRUE(name.rfind("UART0.", 0) == 0 || name.rfind("SysTick.", 0) == 0) << l;
    seen.insert(std::string(j["op"]) + " " + name + " " + std::string(j["task"]));
    EXPECT_EQ(j.contains("pc"), image) << l;
    pc_in_send |= name == "UART0.RBR_THR_DLL" && j["op"] == "write" && (!image || j["pc"].get<std::uint32_t>() != 0);
  }
  EXPECT_TRUE(others == slurp(plain)) << "the records other than the registers' differ from the plain run's";
  // Start-up opens the module's port from main; the Control task talks to the module; the
  // scheduler's start programs the SysTick.
  EXPECT_TRUE(seen.contains("write UART0.LCR main")) << testing::PrintToString(seen);
  EXPECT_TRUE(seen.contains("read UART0.LSR Control") || seen.contains("write UART0.RBR_THR_DLL Control"))
      << testing::PrintToString(seen);
  if (image) {
    EXPECT_TRUE(seen.contains("write SysTick.CTRL main")) << testing::PrintToString(seen);
  }
  EXPECT_TRUE(seen.contains("read UART0.IIR_FCR handler")) << testing::PrintToString(seen);
  EXPECT_TRUE(pc_in_send);
  const auto trace = nlohmann::json::parse(slurp(perfetto));
  bool named = false, instant = false;
  for (const auto& e : trace["traceEvents"]) {
    const auto args = e.value("args", nlohmann::json::object());
    const std::string name = e.value("name", "");
    named |= name == "thread_name" && args.value("name", "") == "registers";
    instant |= name == "write UART0.LCR" && e.value("ph", "") == "i" && args.value("task", "") == "main";
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(instant);

  std::string out;
  std::vector<std::string> unknown = {ROVER_SIM_PATH, "--duration", "1s", "--trace-registers", "UART9"};
  if (image) unknown.insert(unknown.begin() + 1, {"--image", ROVER_FIRMWARE_ELF});
  EXPECT_EQ(run(unknown, &out), 2);
  EXPECT_NE(out.find("no peripheral 'UART9'"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Builds, RegisterTraffic, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "Image" : "Host"; });

// The same source line, found by its text, in a firmware file.
int line_of(const std::string& path, const std::string& text) {
  std::istringstream lines(slurp(path));
  int n = 0;
  for (std::string l; std::getline(lines, l);) {
    ++n;
    if (l.find(text) != std::string::npos) return n;
  }
  return 0;
}

// Coverage of the host build: rover-sim of the host-coverage build, whose firmware counts
// its lines, writes an lcov tracefile of the firmware's own files by the run. Counting
// leaves the run as it was: its trace is the sanitized build's plain run's.
TEST(RunRecords, CoverageOfAHostRunNamesTheFirmwareLinesItRanAndLeavesTheTraceAsItWas) {
  ASSERT_EQ(access(ROVER_HOST_COVERAGE_SIM_PATH, X_OK), 0) << ROVER_HOST_COVERAGE_SIM_PATH << " is not built";
  WebServer web;
  const std::string dir = ::testing::TempDir() + "run_host_coverage_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string counted = dir + "/counted.jsonl", plain = dir + "/plain.jsonl", coverage = dir + "/host.info";
  auto argv = rover_sim(web, counted, "30s", false);
  argv.front() = ROVER_HOST_COVERAGE_SIM_PATH;
  argv.insert(argv.end(), {"--coverage", coverage});
  ChildProcess sim(argv);
  ASSERT_TRUE(sim.started());
  ASSERT_EQ(sim.wait(180s), 0) << sim.err();
  EXPECT_TRUE(std::regex_search(sim.err(), std::regex("coverage: [1-9][0-9]* of [0-9]+ lines"))) << sim.err();
  ChildProcess again(rover_sim(web, plain, "30s", false));
  ASSERT_EQ(again.wait(180s), 0) << again.err();
  const std::string a = slurp(counted);
  EXPECT_GT(a.size(), 100000u);
  EXPECT_TRUE(a == slurp(plain)) << "the counted run's trace differs from the plain run's";

  const std::string text = slurp(coverage);
  const Tracefile t = read_tracefile(text);
  // Only the firmware's own files, as the image's tracefile has them: not the simulator,
  // not the host's kernel port.
  std::istringstream records(text);
  std::set<std::string> files;
  for (std::string l; std::getline(records, l);)
    if (l.rfind("SF:", 0) == 0) files.insert(l.substr(3));
  const std::string source = ROVER_SOURCE_DIR;
  for (const auto& f : files) {
    EXPECT_TRUE(f.rfind(source + "/application/", 0) == 0 || f.rfind(source + "/device_library/", 0) == 0 ||
                f.rfind(source + "/kernel/", 0) == 0 || f.rfind(source + "/rtos_support/", 0) == 0)
        << f;
    EXPECT_EQ(f.find("/kernel/port/host/"), std::string::npos) << f;
  }
  const std::string main_cpp = source + "/application/main.cpp", motor_cpp = source + "/device_library/src/motor.cpp";
  EXPECT_TRUE(files.contains(main_cpp) && files.contains(motor_cpp)) << testing::PrintToString(files);
  // Code 1 drove the motor board through the command path; a good reading never started
  // the coverage search, and no stack overflowed. (gcc names functions of an anonymous
  // namespace in full: the name as it is mangled within.)
  const auto runs_of = [&t](const std::string& name) -> std::optional<long> {
    const std::string mangled = std::to_string(name.size()) + name;
    for (const auto& [f, n] : t.functions)
      if (f == name || f.find(mangled) != std::string::npos) return n;
    return std::nullopt;
  };
  struct Expected {
    const char* function;
    bool ran;
  };
  for (const Expected e : {Expected{"MotorControl", true}, Expected{"MotorStep", true},
                           Expected{"MotorCobertura", false}, Expected{"vApplicationStackOverflowHook", false}}) {
    const auto n = runs_of(e.function);
    ASSERT_TRUE(n) << e.function;
    EXPECT_EQ(*n > 0, e.ran) << e.function;
  }
  // main() creates the tasks once; the Status task's loop runs many times.
  const int create_line = line_of(main_cpp, "xTaskCreate(GetControlTelvora");
  const int receive_line = line_of(main_cpp, "xStatus = xQueueReceive(");
  ASSERT_GT(create_line, 0);
  ASSERT_GT(receive_line, 0);
  EXPECT_EQ(t.lines.at({main_cpp, create_line}), 1);
  EXPECT_GT(t.lines.at({main_cpp, receive_line}), 1);
  std::string html;
  ASSERT_EQ(
      run({GENHTML_PATH, "--quiet", "--rc", kNoDerivedEnds, "--output-directory", dir + "/html", coverage}, &html), 0)
      << html;
  EXPECT_TRUE(std::filesystem::exists(dir + "/html/index.html"));
  std::filesystem::remove_all(dir);
}

TEST(RunRecords, ARecordWithoutTheImageIsRefusedInOneLine) {
  std::string out;
  EXPECT_EQ(run({ROVER_SIM_PATH, "--duration", "1s", "--coverage", "x.info"}, &out), 2);
  EXPECT_NE(out.find("--coverage requires --image, or a rover-sim of the host-coverage build"), std::string::npos)
      << out;
  // The host build has no cycles to count.
  EXPECT_EQ(run({ROVER_SIM_PATH, "--duration", "1s", "--profile", "p.json"}, &out), 2);
  EXPECT_NE(out.find("--profile requires --image: the host build runs the firmware natively"), std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(run({ROVER_SIM_PATH, "--image", "/nonexistent/dir/x.elf", "--profile", "p.json"}, &out), 2);
}

}  // namespace
