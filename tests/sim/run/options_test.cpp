// rover-sim's option parsers on their own: durations and seeds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/run/settings.h"

namespace {

// One text and the duration it must give; an empty nanos means that the text must be refused.
struct DurationCase {
  const char* text;
  std::optional<sim::Nanos> nanos;
};

// A fraction is allowed as long as the result is whole: 2.25h is 8100 s, while 0.5ns is refused
// and not rounded. The largest duration is 2^64 - 1 ns, and one more must be refused and not wrap
// to 0. In hours, 5124096h is 18446745600 s, just past the limit of about 18446744073.7 s.
TEST(RoverSimOptions, DurationsAreWholeNanosecondsOfAUnitWithAnOptionalFraction) {
  const DurationCase cases[] = {
      {"90s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {"0.5ms", 500'000},
      {"2.25h", 8'100'000'000'000},
      {"0.000000001s", 1},
      {"1.50000000000000000000s", 1'500'000'000},  // zeros past any precision do no harm
      {"1500us", 1'500'000},
      {"20ns", 20},
      {"18446744073709551615ns", 18'446'744'073'709'551'615ull},
      {"1.0000000001s", std::nullopt},  // a part of a nanosecond
      {"0.5ns", std::nullopt},
      {"18446744073709551616ns", std::nullopt},
      {"5124096h", std::nullopt},  // beyond 2^64 - 1 ns
      {"0s", std::nullopt},
      {"0.0s", std::nullopt},
      {"1.s", std::nullopt},
      {".5s", std::nullopt},
      {"1e3s", std::nullopt},
      {"+1s", std::nullopt},
      {"-1s", std::nullopt},
      {" 1s", std::nullopt},
      {"1 s", std::nullopt},
      {"1", std::nullopt},
      {"1d", std::nullopt},
      {"", std::nullopt},
  };
  // An empty optional equals only another empty one, so this one comparison checks accepted and
  // refused texts alike.
  for (const DurationCase& c : cases) EXPECT_EQ(rover_sim::parse_duration(c.text), c.nanos) << c.text;
}

// The largest seed is 2^53 - 1 = 9007199254740991; from 2^53 on a double can no longer tell all
// neighbouring whole numbers apart. The text for 2^64 does not fit in 64 bits and must be refused,
// not wrapped to seed 0.
TEST(RoverSimOptions, SeedsAreWholeNumbersFromZeroTo2To53Minus1) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> seed;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"9007199254740991", 9'007'199'254'740'991ull},
      {"9007199254740992", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rover_sim::parse_seed(c.text), c.seed) << c.text;
}

// The wall time is the virtual duration divided by the speed, and exactly a day is still allowed.
// At speed 0.5, 43200 s take 86400 s and pass, while 43201 s take 86402 s and are refused. Without
// a duration, one virtual second is what has to fit into the day.
TEST(RoverSimOptions, APacingThatWouldOutlastADayIsRefused) {
  const struct {
    double speed;
    std::optional<sim::Nanos> duration;
    bool refused;
  } cases[] = {
      {0, 1'000'000'000'000'000, false},     // max: no wall clock at all
      {1, 86'400'000'000'000, false},        // a day at real time
      {1, 86'401'000'000'000, true},
      {0.5, 43'200'000'000'000, false},
      {0.5, 43'201'000'000'000, true},
      {1.0 / 86400, std::nullopt, false},    // a virtual second a day
      {1.0 / 86401, std::nullopt, true},
      {1e-300, std::nullopt, true},
  };
  for (const auto& c : cases) {
    rover_sim::RoverSimSettings settings;
    settings.speed = c.speed;
    settings.duration = c.duration;
    // check_pacing returns the complaint as text, so an empty string means that the pacing is
    // accepted.
    EXPECT_EQ(!rover_sim::check_pacing(settings).empty(), c.refused) << c.speed;
  }
}

// The command line as rover-sim parses it: every --fault given applies, and the devices'
// clock error is a percentage within the world file's bounds.
struct CommandLineCase {
  // The words after the program's name. Each case needs at least two, because the failure message
  // below reads words[1] and words[2].
  std::vector<std::string> args;
  int status;  // -1: accepted
  std::vector<std::string> faults;
  std::optional<double> line_clock_error;
};

// The words "-1" and "+1.5" after --line-clock-error must be read as its value and not as further
// options. A value out of bounds, one that is no number and an unknown fault all end with status
// 2.
TEST(RoverSimOptions, FaultsAccumulateAndTheLineClockErrorIsAPercentage) {
  const CommandLineCase cases[] = {
      {{"--fault", "server-refused", "--fault", "wifly-lenient-dollar"}, -1, {"server-refused", "wifly-lenient-dollar"}, {}},
      {{"--fault", "wifly-late", "--fault", "wifly-long", "--fault", "server-slow"},
       -1,
       {"wifly-late", "wifly-long", "server-slow"},
       {}},
      {{"--fault", "no-such-fault"}, 2, {}, {}},
      {{"--line-clock-error", "-1"}, -1, {}, -1.0},
      {{"--line-clock-error", "+1.5"}, -1, {}, 1.5},
      {{"--line-clock-error", "10.5"}, 2, {}, {}},
      {{"--line-clock-error", "fast"}, 2, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"rover-sim"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The loop goes by reference because argv points into the strings themselves; pointers into
    // copies would dangle. For the same reason words must not change once argv is filled.
    for (auto& w : words) argv.push_back(w.data());
    rover_sim::RoverSimSettings settings;
    const int status = rover_sim::parse_command_line(static_cast<int>(argv.size()), argv.data(), settings);
    EXPECT_EQ(status, c.status) << words[1] << " " << words[2];
    // After a refusal the settings may be half filled, so they are compared only for accepted
    // lines.
    if (status != -1) continue;
    EXPECT_EQ(settings.faults, c.faults) << words[1];
    EXPECT_EQ(settings.line_clock_error, c.line_clock_error) << words[1];
  }
}

}  // namespace
