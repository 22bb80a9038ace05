// A sweep split into parts and merged gives the report of the whole sweep: on the image of
// the serial send's race with the old store order, whose sweep has a hang to report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome sim_explore(const std::string& arguments) {
  const std::string out = ::testing::TempDir() + "sharded_sweep_" + std::to_string(getpid()) + ".txt";
  const std::string command = std::string("'") + SIM_EXPLORE_PATH + "' " + arguments + " >'" + out + "' 2>/dev/null";
  const int raw = std::system(command.c_str());
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  std::remove(out.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, s.str()};
}

// The wall time is the one figure a report may differ in.
std::string without_wall_time(const std::string& report) {
  return std::regex_replace(report, std::regex("; [0-9.]+ s of wall time"), "; (wall time)");
}

// The whole sweep writes its own results too: merged alone they are the one part that is
// the whole (a sweep of its own would cost as much again: three sweeps outgrew the test's
// limit with the suite running three times at once).
TEST(ShardedSweep, OneAndFourPartsMergeIntoTheReportOfTheWholeSweep) {
  const std::string sweep = std::string("--image '") + TRANSMIT_RACE_BEFORE_MEND_ELF +
                            "' --scenario timeout-fetch --only UARTSend --settle 2s --jobs 2";
  const std::string dir = ::testing::TempDir() + "sharded_sweep_" + std::to_string(getpid()) + "_";
  const std::string whole_file = dir + "whole.json";
  const Outcome whole = sim_explore(sweep + " --output '" + whole_file + "'");
  ASSERT_EQ(whole.status, 1) << whole.out;
  ASSERT_NE(whole.out.find("HANG (stuck-poll)"), std::string::npos) << whole.out;
  const Outcome alone = sim_explore("--merge '" + whole_file + "'");
  std::remove(whole_file.c_str());
  EXPECT_EQ(alone.status, whole.status) << "1 part\n" << alone.out;
  EXPECT_EQ(without_wall_time(alone.out), without_wall_time(whole.out)) << "1 part";
  const unsigned parts = 4;  // side by side, as on separate machines
  std::string files, command;
  for (unsigned k = 1; k <= parts; ++k) {
    const std::string file = dir + std::to_string(k) + "of" + std::to_string(parts) + ".json";
    command += "( '" + std::string(SIM_EXPLORE_PATH) + "' " + sweep + " --shard " + std::to_string(k) + "/" +
               std::to_string(parts) + " --output '" + file + "' >/dev/null 2>&1; echo $? >'" + file + ".status' ) & ";
    files = "'" + file + "' " + files;  // the merge takes them in any order
  }
  command += "wait";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (unsigned k = 1; k <= parts; ++k) {
    const std::string status_file = dir + std::to_string(k) + "of" + std::to_string(parts) + ".json.status";
    std::ifstream in(status_file);
    int status = -1;
    in >> status;
    std::remove(status_file.c_str());
    EXPECT_TRUE(status == 0 || status == 1) << "part " << k << "/" << parts << ": exit status " << status;
  }
  const Outcome merged = sim_explore("--merge " + files);
  EXPECT_EQ(merged.status, whole.status) << parts << " parts\n" << merged.out;
  EXPECT_EQ(without_wall_time(merged.out), without_wall_time(whole.out)) << parts << " parts";
  for (unsigned k = 1; k <= parts; ++k)
    std::remove((dir + std::to_string(k) + "of" + std::to_string(parts) + ".json").c_str());
}

}  // namespace
