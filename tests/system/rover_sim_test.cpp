// rover-sim as a user runs it: exit statuses, messages and the trace file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SimRun {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "rover_sim_" + std::to_string(getpid()) + "_" + name;
}

SimRun RoverSim(const std::string& args) {
  const std::string out = TempPath("out"), err = TempPath("err");
  const std::string command = std::string("'") + ROVER_SIM_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  SimRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(RoverSim, ABadOptionGivesOneLineOnStandardErrorAndStatus2) {
  const char* bad[] = {"--speed max --bogus", "--duration 5x", "--duration", "--speed 0", "--speed fast",
                       "--seed minus", "--duration 0s"};
  for (const char* args : bad) {
    const SimRun r = RoverSim(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(Lines(r.err), 1u) << args << ": " << r.err;
    EXPECT_EQ(r.err.rfind("rover-sim: ", 0), 0u) << args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

TEST(RoverSim, HelpListsTheOptionsAndExits0) {
  const SimRun r = RoverSim("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* option : {"--duration", "--speed", "--trace", "--seed"}) EXPECT_NE(r.out.find(option), std::string::npos);
}

std::vector<nlohmann::json> ReadTrace(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    records.push_back(std::move(j));
  }
  return records;
}

TEST(RoverSim, ARunOfGivenDurationExits0WithAWellFormedTraceInTimeOrder) {
  const std::string trace = TempPath("trace.jsonl");
  const SimRun r = RoverSim("--duration 5s --speed max --trace '" + trace + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto records = ReadTrace(trace);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front()["ev"], "power_on");
  EXPECT_EQ(records.back()["ev"], "end");
  EXPECT_EQ(records.back()["t"], 5'000'000'000ull);
  std::uint64_t previous = 0;
  for (const auto& rec : records) {
    ASSERT_TRUE(rec.contains("t") && rec["t"].is_number_unsigned() && rec.contains("ev")) << rec.dump();
    EXPECT_GE(rec["t"].get<std::uint64_t>(), previous);
    previous = rec["t"].get<std::uint64_t>();
  }
  std::remove(trace.c_str());
}

TEST(RoverSim, TheSameSeedGivesTheSameTraceByteForByte) {
  const std::string a = TempPath("a.jsonl"), b = TempPath("b.jsonl");
  ASSERT_EQ(RoverSim("--duration 2s --speed max --seed 7 --trace '" + a + "'").status, 0);
  ASSERT_EQ(RoverSim("--duration 2s --speed max --seed 7 --trace '" + b + "'").status, 0);
  EXPECT_EQ(Slurp(a), Slurp(b));
  EXPECT_FALSE(Slurp(a).empty());
  std::remove(a.c_str());
  std::remove(b.c_str());
}

}  // namespace
