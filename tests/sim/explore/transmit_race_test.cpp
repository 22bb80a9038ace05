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

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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
    } else {
      EXPECT_EQ(e.status, 0) << c.what << "\n" << e.report;
      EXPECT_EQ(e.report.find("HANG"), std::string::npos) << c.what << "\n" << e.report;
      EXPECT_EQ(e.report.find("STOP"), std::string::npos) << c.what << "\n" << e.report;
    }
    EXPECT_EQ(e.report.find("DIVERGENCE (content)"), std::string::npos) << c.what << "\n" << e.report;
  }
}

}  // namespace
