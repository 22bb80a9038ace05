// The coverage search with scripted readings: the steps it makes on port 1, the readings
// it asks for and the one value it reports.
#include <string>
#include <vector>

#include "motor_fixture.h"
#include "protocol/report_targets.h"

namespace motor_test {
namespace {

struct Search {
  const char* name;
  int rssi;
  int limit;
  std::vector<int> readings;
  std::string port1;
  int reported;
};

const std::string kF = "1f9\r1f0\r";  // one forward step
const std::string kB = "1r9\r1f0\r";  // one back step

const Search kSearches[] = {
    {"GoodAfterTheFirstStep", -60, -50, {-45}, kF, -45},
    {"HigherFirstReadingGoesForward", -60, -50, {-58, -48}, kF + kF, -48},
    {"LowerFirstReadingGoesBack", -55, -50, {-58, -52, -47}, kF + kB + kB, -47},
    {"EqualFirstReadingGoesForward", -60, -50, {-60, -49}, kF + kF, -49},
    {"MinusFiftyGoesOnMinusFortyNineEnds", -60, -50, {-55, -50, -49}, kF + kF + kF, -49},
    {"BackIsKeptWhenItGetsWorse", -52, -50, {-53, -60, -70, -30}, kF + kB + kB + kB, -30},
    {"EntryAboveTheLimitIsReportedWithoutAReading", -40, -50, {}, kF, -40},
};

void PrintTo(const Search& s, std::ostream* os) { *os << s.name; }

class CoverageTest : public MotorFixture, public ::testing::WithParamInterface<Search> {};

TEST_P(CoverageTest, StepsReadsAndReportsTheFinalReading) {
  const Search& s = GetParam();
  module.readings.assign(s.readings.begin(), s.readings.end());
  EXPECT_EQ(MotorCobertura(s.rssi, s.limit), 0u);
  drain();

  EXPECT_EQ(motors.bytes, s.port1);
  EXPECT_TRUE(module.readings.empty()) << "readings left unused";
  EXPECT_EQ(module.count("show rssi\r\n"), static_cast<int>(s.readings.size()));

  // The report is the last exchange: its path, "open", then "$$$".
  ASSERT_GE(module.lines.size(), 3u);
  const auto n = module.lines.size();
  EXPECT_EQ(module.lines[n - 3],
            "set com remote GET$" + protocol::rssi_report_target(std::to_string(s.reported)) + "\r\n");
  EXPECT_EQ(module.lines[n - 2], "open\r\n");
  EXPECT_EQ(module.lines[n - 1], "$$$");
  EXPECT_EQ(module.count("open\r\n"), 1);

  // "Fin control cobertua" goes out with no line end, right before the report's logs.
  const std::string& out = console.received();
  const auto fin = out.find("Fin control cobertua");
  ASSERT_NE(fin, std::string::npos);
  EXPECT_EQ(out.find("Fin control cobertua", fin + 1), std::string::npos);
  EXPECT_EQ(out.compare(fin + 20, 15, "hemos recibido "), 0) << out.substr(fin, 60);
}

INSTANTIATE_TEST_SUITE_P(Readings, CoverageTest, ::testing::ValuesIn(kSearches),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One pass of the search is a step and a reading: about 3 s and 1 s.
TEST_F(MotorFixture, EachFurtherStepOfTheSearchTakesAboutFourSeconds) {
  module.readings = {-58, -45};
  const Nanos start = now();
  MotorCobertura(-60, -50);
  const Nanos two_passes = now() - start;
  module.readings = {-58, -55, -53, -45};
  const Nanos start2 = now();
  MotorCobertura(-60, -50);
  const Nanos four_passes = now() - start2;
  // Two more steps with their readings; the report is the same in both.
  EXPECT_NEAR(static_cast<double>(four_passes - two_passes) / 1e9, 8.0, 0.1);
}

}  // namespace
}  // namespace motor_test
