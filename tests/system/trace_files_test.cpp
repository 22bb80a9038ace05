// rover-sim's trace files from whole runs: the same seed gives byte-identical files, a
// different seed a different run; the three files tell the same story; a file that
// cannot be written stops rover-sim before it starts.
#include <map>
#include <set>

#include "robot_fixture.h"

namespace robot_test {
namespace {

struct TraceFiles {
  int status = -1;
  std::string err;
  std::string json_lines;
  std::string vcd;
  std::string perfetto;
};

// One run with all three files; `args` after the fixed ones.
TraceFiles RunWithTraceFiles(const std::string& args) {
  const std::string jsonl = temp_path("t.jsonl"), vcd = temp_path("t.vcd"), perfetto = temp_path("t.json"),
                    err = temp_path("err");
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 timeout 300 '" + std::string(ROVER_SIM_PATH) +
                              "' --trace '" + jsonl + "' --vcd '" + vcd + "' --perfetto '" + perfetto + "' " + args +
                              " >/dev/null 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  TraceFiles f{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(err), slurp(jsonl), slurp(vcd), slurp(perfetto)};
  for (const auto& p : {jsonl, vcd, perfetto, err}) std::remove(p.c_str());
  return f;
}

// One server for the suite: its port is in the trace, so that repeated runs compare equal.
class TraceFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new CommandServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TraceFiles Run(std::uint64_t seed) {
    server_->script({1, 3, 2});
    TraceFiles f = RunWithTraceFiles("--speed max --duration 30s --seed " + std::to_string(seed) +
                                     " --web-server 127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(f.status, 0) << f.err;
    return f;
  }

 private:
  static CommandServer* server_;
};

CommandServer* TraceFilesTest::server_ = nullptr;

std::map<std::string, int> KindsOf(const std::string& json_lines) {
  std::map<std::string, int> kinds;
  std::istringstream in(json_lines);
  for (std::string line; std::getline(in, line);) ++kinds[nlohmann::json::parse(line).value("ev", "")];
  return kinds;
}

TEST_F(TraceFilesTest, TheSameSeedGivesByteIdenticalFilesAndAnotherSeedAnotherRun) {
  const TraceFiles first = Run(1);
  const TraceFiles again = Run(1);
  // The run is worth comparing: the tasks ran, the module answered, the motors moved.
  const auto kinds = KindsOf(first.json_lines);
  for (const char* kind : {"power_on", "uart", "irq", "task", "gpio", "wifly_http", "motor", "end"})
    EXPECT_GT(kinds.count(kind), 0u) << "no \"" << kind << "\" record in 30 s";
  EXPECT_NE(first.json_lines.find("\"outcome\":\"answered\""), std::string::npos);

  EXPECT_TRUE(first.json_lines == again.json_lines) << "JSON Lines traces differ";
  EXPECT_TRUE(first.vcd == again.vcd) << "VCD files differ";
  EXPECT_TRUE(first.perfetto == again.perfetto) << "Perfetto files differ";

  // The network's latency (and the RSSI noise) come from the seeded generator.
  const TraceFiles other = Run(7);
  const TraceFiles other_again = Run(7);
  EXPECT_TRUE(other.json_lines == other_again.json_lines) << "JSON Lines traces differ for seed 7";
  EXPECT_TRUE(other.vcd == other_again.vcd) << "VCD files differ for seed 7";
  EXPECT_TRUE(other.perfetto == other_again.perfetto) << "Perfetto files differ for seed 7";
  EXPECT_FALSE(other.json_lines == first.json_lines) << "the seed does not reach the run";
}

TEST_F(TraceFilesTest, TheThreeFilesOfARunTellTheSameStory) {
  const TraceFiles f = Run(1);
  // JSON Lines: the bytes the chip sent on port 1 and the tasks' switches to running.
  std::string port1;
  std::vector<std::pair<Nanos, std::string>> switches;
  std::istringstream lines(f.json_lines);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["ev"] == "uart" && j["port"] == 1 && j["dir"] == "tx") port1 += static_cast<char>(j["byte"].get<int>());
    if (j["ev"] == "task" && j["state"] == "running") switches.emplace_back(j["t"].get<Nanos>(), j["name"]);
  }
  ASSERT_FALSE(port1.empty());
  ASSERT_FALSE(switches.empty());

  // VCD: the values of the uart1.tx wire, in order.
  std::string id;
  {
    std::istringstream in(f.vcd);
    std::string scope, word;
    while (in >> word && word != "$enddefinitions") {
      if (word == "$scope") in >> word >> scope;
      if (word == "$var") {
        std::string type, width, var_id, name;
        in >> type >> width >> var_id >> name;
        if (scope == "uart1" && name == "tx") id = var_id;
      }
    }
  }
  ASSERT_FALSE(id.empty()) << "no uart1.tx wire";
  std::string vcd_port1;
  {
    std::istringstream in(f.vcd.substr(f.vcd.find("$enddefinitions")));
    std::string word, var_id;
    while (in >> word) {
      if (word.size() == 9 && word[0] == 'b' && in >> var_id && var_id == id)
        vcd_port1 += static_cast<char>(std::stoi(word.substr(1), nullptr, 2));
    }
  }
  EXPECT_EQ(vcd_port1, port1);

  // Perfetto: a slice begins at each switch, with the task's name.
  const auto doc = nlohmann::json::parse(f.perfetto);
  std::vector<std::pair<Nanos, std::string>> begins;
  for (const auto& e : doc["traceEvents"])
    if (e["ph"] == "B") begins.emplace_back(static_cast<Nanos>(e["ts"].get<double>() * 1000 + 0.5), e["name"]);
  EXPECT_EQ(begins, switches);
}

TEST(TraceFileOptions, AFileThatCannotBeWrittenIsOneLineAndStatus2) {
  for (const char* option : {"--trace", "--vcd", "--perfetto"}) {
    const std::string args = std::string("--speed max --duration 1s ") + option + " /nonexistent-folder/f";
    const std::string err = temp_path("err");
    std::string command(1, '\'');
    command.append(ROVER_SIM_PATH).append("' ").append(args).append(" >/dev/null 2>'").append(err).append("'");
    const int raw = std::system(command.c_str());
    const std::string message = slurp(err);
    std::remove(err.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2) << option;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << option << ": " << message;
    EXPECT_NE(message.find("rover-sim: cannot write the "), std::string::npos) << message;
    EXPECT_NE(message.find("'/nonexistent-folder/f'"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace robot_test
