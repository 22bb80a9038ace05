// rover-sim running the telemetry probe, as a user starts it, against a telemetry
// service on loopback; and the options that choose the firmware and the service.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry_service.h"

namespace {

using telemetry_test::TelemetryService;

// Starts rover-sim through the shell and checks its exit status and captured output. RoverSim
// sends stdout and stderr to two temporary files, which Slurp reads back into a SimRun before they
// are removed. One test needs a listening service and also compares the request targets it
// recorded; the other only needs options that are refused.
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

// Runs rover-sim with `args`; a wall-clock limit stops a run that never ends.
SimRun RoverSim(const std::string& args) {
  // The process id keeps test processes running side by side off each other's files; runs within
  // one process reuse the names, one after another.
  const std::string base = ::testing::TempDir() + "telemetry_probe_" + std::to_string(getpid());
  const std::string out = base + "_out", err = base + "_err";
  const std::string command =
      "timeout 300 '" + std::string(ROVER_SIM_PATH) + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  SimRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

TEST(TelemetryProbeRoverSim, ReportsTheServicesValuePlusOne) {
  TelemetryService service;
  ASSERT_GT(service.port(), 0);
  ASSERT_TRUE(service.start());

  const SimRun r = RoverSim("--firmware telemetry-probe --duration 2m --speed max --telemetry-server 127.0.0.1:" +
                            std::to_string(service.port()));

  EXPECT_EQ(r.status, 0) << r.err;
  const auto targets = service.targets();
  // Stops here on a short list, because the indexing below needs two entries.
  ASSERT_GE(targets.size(), 2u) << r.out << r.err;
  EXPECT_EQ(targets[0], "/rest/feed");
  // The fetched value is 41, so the probe must send back 41 + 1 = 42.
  EXPECT_EQ(targets[1], "/rest/stats?nid=" OSTRAND_NID "&ip=" OSTRAND_IP "&app=qeltun&data=42");
  EXPECT_NE(r.out.find("El dato recibido es: 41 \n"), std::string::npos) << r.out;
}

TEST(TelemetryProbeRoverSim, ABadFirmwareOrServiceIsABadOption) {
  for (const char* args : {"--firmware bogus", "--firmware", "--telemetry-server 10.0.0.1:80",
                           "--telemetry-server 127.0.0.1", "--telemetry-server 127.0.0.1:99999"}) {
    // The case goes last so that a bare "--firmware" really ends the command line without a value.
    const SimRun r = RoverSim(std::string("--duration 1s --speed max ") + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.err.rfind("rover-sim: ", 0), 0u) << args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

}  // namespace
