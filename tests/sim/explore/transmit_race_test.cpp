// The serial send's race on the instruction-level chip, on an image of two tasks in the
// firmware's shape built from the driver's own sources: the Status task's queue time-out
// lands, instruction by instruction, on the Control task's send to the module. With the
// stores in the old order (the transmit register written, then the transmit-empty flag
// cleared) the landing between the two lets Status print for longer than a character; the
// flag's late clear then leaves Control waiting for ever, and the exploration reports the
// hang with its PC, task and shift. With the flag cleared first, no landing hangs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "child_process.h"

namespace {

struct Exploration {
  int status;
  std::string report;
};

Exploration explore(const std::string& image) {
  const std::string out = ::testing::TempDir() + "transmit_race_" + std::to_string(getpid());
  const std::string command = std::string("'") + SIM_EXPLORE_PATH + "' --image '" + image +
                              "' --scenario timeout-fetch --only UARTSend --settle 2s --jobs 4 >'" + out + "' 2>&1";
  const int raw = std::system(command.c_str());
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  std::remove(out.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, s.str()};
}

// The reported hang replayed under gdb-multiarch: the core waits at reset, runs on to the
// moment the watchdog declares the hang and holds there, in the Control task's poll of the
// transmit-empty flag; let go, the replay reports the same hang.
void replay_under_gdb(const std::string& image, const std::string& report) {
  using namespace std::chrono_literals;
  std::smatch shift;
  ASSERT_TRUE(std::regex_search(report, shift, std::regex(R"(--replay (tick@[0-9]+:-?[0-9]+))"))) << report;
  gdb_test::ChildProcess explore({SIM_EXPLORE_PATH, "--image", image, "--scenario", "timeout-fetch", "--settle", "2s",
                                  "--replay", shift[1], "--gdb", "0"});
  ASSERT_TRUE(explore.wait_for_error_text("waiting for the debugger", 240s)) << explore.err();
  std::smatch port;
  const std::string err = explore.err();
  ASSERT_TRUE(std::regex_search(err, port, std::regex("GDB remote on 127\\.0\\.0\\.1:([0-9]+)"))) << err;
  gdb_test::ChildProcess gdb({GDB_MULTIARCH_PATH, "-batch", "-nx", "-ex", "set pagination off", "-ex",
                              "target remote 127.0.0.1:" + std::string(port[1]), "-ex", "continue", "-ex", "info threads",
                              "-ex", "bt", "-ex", "continue", image});
  ASSERT_TRUE(gdb.started());
  EXPECT_EQ(gdb.wait(240s), 0) << gdb.out() << gdb.err();
  const std::string out = gdb.out();
  EXPECT_NE(out.find("received signal SIGTRAP"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\* [0-9]+ +Thread [0-9]+ "Control" \(running)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(#[0-9]+ +UARTSend \()"))) << out;
  EXPECT_NE(out.find("exited with code 01"), std::string::npos) << out;
  EXPECT_EQ(explore.wait(240s), 1) << explore.err();
  EXPECT_NE(explore.out().find("\"outcome\": \"stuck-poll\""), std::string::npos) << explore.out() << explore.err();
}

TEST(TransmitRace, TheOldStoreOrderHangsAndTheFlagClearedFirstDoesNot) {
  struct Case {
    const char* what;
    std::string image;
    bool hangs;
  };
  const Case cases[] = {
      {"THR written, then the flag cleared", TRANSMIT_RACE_BEFORE_MEND_ELF, true},
      {"the flag cleared, then THR written (the driver as it is)", TRANSMIT_RACE_ELF, false},
  };
  for (const auto& c : cases) {
    const Exploration e = explore(c.image);
    // Every instruction of the send was interrupted, so the store pair was too.
    EXPECT_NE(e.report.find("landed on it exactly); "), std::string::npos) << c.what << "\n" << e.report;
    if (c.hangs) {
      EXPECT_EQ(e.status, 1) << c.what << "\n" << e.report;
      EXPECT_NE(e.report.find("HANG (stuck-poll)"), std::string::npos) << c.what << "\n" << e.report;
      EXPECT_NE(e.report.find("task Control"), std::string::npos) << c.what << "\n" << e.report;
      EXPECT_NE(e.report.find("UART0TxEmpty, which reads 0"), std::string::npos) << c.what << "\n" << e.report;
      EXPECT_NE(e.report.find("the tick was aimed at UARTSend"), std::string::npos) << c.what << "\n" << e.report;
      EXPECT_NE(e.report.find("and landed there"), std::string::npos) << c.what << "\n" << e.report;
      EXPECT_NE(e.report.find("--replay tick@"), std::string::npos) << c.what << "\n" << e.report;
      replay_under_gdb(c.image, e.report);
    } else {
      EXPECT_EQ(e.status, 0) << c.what << "\n" << e.report;
      EXPECT_EQ(e.report.find("HANG"), std::string::npos) << c.what << "\n" << e.report;
      EXPECT_EQ(e.report.find("STOP"), std::string::npos) << c.what << "\n" << e.report;
    }
    EXPECT_EQ(e.report.find("DIVERGENCE (content)"), std::string::npos) << c.what << "\n" << e.report;
  }
}

}  // namespace
