// The flashable image on the instruction-level core against the host build: the same run
// on both sends the same bytes on every line, in order, each within 1 % of its time (the
// comparison is trace-compare's); stepping every pass of the waits and skipping them give
// the same traffic at the same nanosecond; the measured stacks stay within the build's limits in
// every device fault; the passphrase shows nowhere.
#include <regex>

#include "firmware_passphrase.h"
#include "protocol/report_targets.h"
#include "robot_fixture.h"

namespace robot_test {
namespace {

const std::string kImageOption = "--image '" ROVER_TARGET_BINARY_DIR "/rover_firmware.elf'";

class ImageOnCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new CommandServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static CommandServer& server() { return *server_; }

 private:
  static CommandServer* server_;
};

CommandServer* ImageOnCoreTest::server_ = nullptr;

// Runs trace-compare on two traces; its status and what it printed.
std::pair<int, std::string> compare(const std::string& a, const std::string& b, const std::string& options) {
  const std::string fa = temp_path("a.jsonl"), fb = temp_path("b.jsonl"), out = temp_path("compare");
  std::ofstream(fa, std::ios::binary) << a;
  std::ofstream(fb, std::ios::binary) << b;
  const int raw = std::system(("'" TRACE_COMPARE_PATH "' " + options + " '" + fa + "' '" + fb + "' >'" + out + "'").c_str());
  std::pair<int, std::string> r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out)};
  for (const auto& f : {fa, fb, out}) std::remove(f.c_str());
  return r;
}

TEST_F(ImageOnCoreTest, TheHostBuildAndTheImageSendTheSameBytesOnEveryLineEachWithinOnePercentOfItsTime) {
  server().script({1});
  const RobotRun host = run_robot(server().port(), "3m", "--rssi -40");
  const auto host_requests = server().requests();
  server().script({1});
  const RobotRun image = run_robot(server().port(), "3m", "--rssi -40 " + kImageOption);
  const auto image_requests = server().requests();
  ASSERT_EQ(host.status, 0);
  ASSERT_EQ(image.status, 0) << image.errors;

  // The image on its own: the start-up console, the forward step, both reports.
  EXPECT_NE(image.console.find("********** ARRANQUE DEL SISTEMA **********"), std::string::npos);
  const auto forward = image.port1.find("1f9\r");
  ASSERT_NE(forward, std::string::npos);
  EXPECT_NE(image.port1.find("1f0\r", forward), std::string::npos);
  EXPECT_NE(std::find(image_requests.begin(), image_requests.end(), protocol::status_report_target(1)),
            image_requests.end());
  EXPECT_NE(std::find(image_requests.begin(), image_requests.end(), protocol::rssi_report_target(-40)),
            image_requests.end());
  EXPECT_EQ(image_requests, host_requests);

  const auto [status, report] = compare(host.trace_text, image.trace_text, "--relative 0.01");
  std::printf("%s", report.c_str());
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("port 0 tx"), std::string::npos) << report;
  EXPECT_NE(report.find("port 1 tx"), std::string::npos) << report;
  EXPECT_NE(report.find("port 3 tx"), std::string::npos) << report;

  // Behind the mask on the image too: the console and the trace.
  EXPECT_EQ(image.console.find(ROVER_SETTING_WPA_PASSPHRASE), std::string::npos);
  EXPECT_EQ(image.trace_text.find(ROVER_SETTING_WPA_PASSPHRASE), std::string::npos);
}

TEST_F(ImageOnCoreTest, SteppingEveryWaitPassAndSkippingThemGiveTheSameTrafficAtTheSameNanosecond) {
  server().script({1});
  // Main's start-up: the console's first lines, the module's reset, its start-up text and
  // the first command, with the serial interrupts among the delay loops' passes. The skip
  // lands every pass where a stepped run puts it, so not even one pass's time may differ.
  const RobotRun skipped = run_robot(server().port(), "6500ms", kImageOption);
  // Every pass of the start-up's 3 s wait and of the delays after it, one instruction at a
  // time: about 130 s of wall time on the sanitized build beside other tests, 430 to 490 s
  // with the suite running three times at once, so more than run_robot's usual limit (the
  // test's own limit is 900 s).
  const RobotRun stepped = run_robot(server().port(), "6500ms", kImageOption + " --step-waits", 840);
  ASSERT_EQ(skipped.status, 0) << skipped.errors;
  ASSERT_EQ(stepped.status, 0) << stepped.errors;
  ASSERT_FALSE(skipped.port3.bytes.empty());
  ASSERT_FALSE(skipped.port0.bytes.empty());
  ASSERT_NE(skipped.errors.find("cycles a pass"), std::string::npos) << skipped.errors;  // passes were skipped
  const auto [status, report] = compare(stepped.trace_text, skipped.trace_text, "--absolute-ns 0");
  std::printf("%s", report.c_str());
  EXPECT_EQ(status, 0) << report;
}

// Each stack's deepest use, measured on the core, against what the build allows.
struct FaultCase {
  const char* options;
  const char* name;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ImageStackTest : public ImageOnCoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ImageStackTest, NoStackGoesDeeperThanTheBuildAllows) {
  server().script({1, 2, 3, 4, 0});
  const RobotRun r = run_robot(server().port(), "120s", std::string(GetParam().options) + " " + kImageOption);
  ASSERT_EQ(r.status, 0) << r.errors;
  const std::regex line(R"(rover-sim: stack (.+): deepest (\d+) of (\d+) bytes, limit (\d+))");
  int stacks = 0;
  for (std::sregex_iterator it(r.errors.begin(), r.errors.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    const int deepest = std::stoi(m[2]), limit = std::stoi(m[4]);
    EXPECT_LE(deepest, limit) << m[1] << " with " << GetParam().name;
    EXPECT_GT(deepest, 0) << m[1] << " was never used";
    std::printf("%s: stack %s: deepest %d of %s bytes, limit %d\n", GetParam().name, m[1].str().c_str(), deepest,
                m[3].str().c_str(), limit);
    ++stacks;
  }
  EXPECT_GE(stacks, 3) << "the two tasks and the main stack: " << r.errors;
}

INSTANTIATE_TEST_SUITE_P(Faults, ImageStackTest,
                         ::testing::Values(FaultCase{"--rssi -45", "no_fault"}, FaultCase{"", "coverage_search"},
                                           FaultCase{"--fault wifly-silent", "wifly_silent"},
                                           FaultCase{"--fault wifly-late", "wifly_late"},
                                           FaultCase{"--fault wifly-long", "wifly_long"},
                                           FaultCase{"--fault wifly-garbage", "wifly_garbage"},
                                           FaultCase{"--fault wifly-line-errors", "wifly_line_errors"},
                                           FaultCase{"--fault server-silent", "server_silent"},
                                           FaultCase{"--fault wifly-lenient-dollar", "wifly_lenient_dollar"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace robot_test
