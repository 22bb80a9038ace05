// A scenario against a given rover-web (--web-server) instead of the built-in server: its
// queue steps are commands posted to rover-web, which the robot then fetches and carries out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/firmware_paths.h"
#include "server_process.h"

namespace {

// The test starts rover-web with its own database, writes a scenario file, runs rover-sim on it
// through the shell and judges the run by its exit status and output. The process id in each
// temporary name keeps test processes running at the same time off each other's files.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "scenario_web_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ScenarioWithRoverWeb, QueueStepsPostToRoverWebAndTheRobotCarriesThemOut) {
  const std::string db = temp_path("rover.db");
  // Port 0 lets the system pick a free port; web.port() gives the one to pass to rover-sim, once
  // ready() holds.
  rover::web::test::ServerProcess web(rover::web::test::rover_web_command({"--listen", "127.0.0.1:0", "--db", db}));
  ASSERT_TRUE(web.ready()) << web.output();
  const std::string file = temp_path("left.yaml");
  // The unnamed stream closes at the end of this statement, so the whole file is written before
  // rover-sim reads it.
  std::ofstream(file) << "options:\n  rssi: -45\nsteps:\n"
                         "  - wait: {line: console, text: \"Comandos GET via http\"}\n    within: 12s\n"
                         "  - queue: left\n"
                         "  - expect_motor: {motor: 2, dir: r, speed: 9}\n    within: 30s\n"
                         "  - expect_request: {request: status-report, command: left, outcome: answered}\n"
                         "    within: 30s\n";
  const std::string out = temp_path("out");
  const std::string command = "timeout 300 '" + std::string(ROVER_SIM_PATH) + "' --scenario '" + file +
                              "' --web-server 127.0.0.1:" + std::to_string(web.port()) + " >'" + out + "' 2>&1";
  const int raw = std::system(command.c_str());
  // WEXITSTATUS means something only after a normal exit, hence the order; a run cut off by
  // timeout gives 124 and fails here too.
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(out);
  EXPECT_THAT(slurp(out), ::testing::HasSubstr("PASS "));
  EXPECT_EQ(web.stop(), 0);
  for (const auto& p : {file, out, db}) std::remove(p.c_str());
}

}  // namespace
