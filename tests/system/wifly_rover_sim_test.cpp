// rover-sim's options for the Wi-Fi module model, through the program itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ::testing::HasSubstr;

// Runs rover-sim as a child of the shell and judges its Wi-Fi module options by exit status,
// stdout and stderr. Each test calls rover_sim, which captures both streams in temporary files,
// loads them into a SimRun and deletes them. Refused options are a parameterised table; accepted
// ones are checked by what the simulated console prints.
struct SimRun {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

SimRun rover_sim(const std::string& args) {
  const std::string base = ::testing::TempDir() + "wifly_rover_sim_" + std::to_string(getpid());
  const std::string out = base + "_out", err = base + "_err";
  // Only the program path and the file names are quoted: the shell must split args into separate
  // options. There is no time limit here, so each run has to end by itself, through --duration,
  // --help or a refused option.
  const std::string command = std::string("'") + ROVER_SIM_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  // A status of -1 means the shell itself did not exit normally, which no test accepts.
  SimRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

struct BadCase {
  const char* args;
  const char* message;
};

class WiflyOptionRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(WiflyOptionRefused, WithOneClearLineAndStatus2) {
  const SimRun r = rover_sim(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(GetParam().message));
  // Counting newlines proves the message is a single line, with no usage text after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, WiflyOptionRefused,
                         ::testing::Values(BadCase{"--web-server 10.1.2.3:80", "only loopback"},
                                           BadCase{"--web-server 127.0.0.1", "HOST:PORT"},
                                           BadCase{"--web-server a=127.0.0.1:80", "NAME:PORT=HOST:PORT"},
                                           BadCase{"--rssi -62,x", "not a reading in dBm"},
                                           BadCase{"--fault no-such-fault", "not a known fault"}));

TEST(WiflyOptions, HelpListsEveryFault) {
  const SimRun r = rover_sim("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"wifly-silent", "wifly-late", "wifly-long", "wifly-garbage", "wifly-line-errors",
                           "server-silent", "wifly-lenient-dollar", "--web-server", "--rssi"}) {
    EXPECT_THAT(r.out, HasSubstr(name));
  }
}

TEST(WiflyOptions, ASilentModuleLeavesEmptyCapturesOnTheConsole) {
  const SimRun r = rover_sim("--speed max --duration 8s --fault wifly-silent");
  EXPECT_EQ(r.status, 0) << r.err;
  // The firmware still logs its capture when nothing arrives, with a count of 0 and an empty text.
  EXPECT_THAT(r.out, HasSubstr("Realizamos reset al Wifly: \r\n"
                               "******** LOG Respuesta WiFly ******** : Hemos recibido 0 chars con:  \n"));
}

TEST(WiflyOptions, AnotherNetworkMakesTheJoinFail) {
  const SimRun r = rover_sim("--speed max --duration 10s --wifi-ssid SomeOtherNet");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("chan=0 mode=NONE FAILED"));
  // Checked as well as the failure, so a later successful join in the same run would not pass.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Associated!")));
}

TEST(WiflyOptions, AGarbledAnswerShowsInTheCaptureAfterTheDollars) {
  // Also shows that a well-formed loopback server and a list of RSSI readings are accepted, since
  // the run must end with status 0.
  const SimRun clean = rover_sim("--speed max --duration 8s --web-server 127.0.0.1:9 --rssi -62,-40");
  const SimRun garbled = rover_sim("--speed max --duration 8s --fault wifly-garbage");
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(garbled.status, 0) << garbled.err;
  // The 5 characters are C, M, D, \r and \n; the space and last newline follow the captured text
  // in the log line.
  const std::string cmd_capture = "Hemos recibido 5 chars con: CMD\r\n \n";
  EXPECT_THAT(clean.out, HasSubstr(cmd_capture));
  EXPECT_THAT(garbled.out, ::testing::Not(HasSubstr(cmd_capture)));
}

}  // namespace
