// The runner's steps against records fed by hand on a machine of the test's own: which
// records hold a step, which fail it, and when its limit runs out (virtual time only).
#include "sim/scenario/scenario_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "protocol/report_targets.h"
#include "sim/run/settings.h"

namespace {

using sim::Nanos;
// Each test writes a few YAML steps to a file, loads them with the simulator's own loader and
// starts a runner on a fresh machine. Harness moves virtual time forward, then puts a record into
// the machine's trace, and the runner receives it there because it is set as that trace. When the
// steps are over the runner calls back with a status, 0 when they held and 1 when one failed, and
// Harness keeps it with the virtual time. The tests feed records in time order, then check both
// values.
constexpr Nanos kSecond = 1'000'000'000;

// The temporary stream closes at the end of its statement, so the text is on disk before the
// loader opens the file. Calls in one process reuse the same path and overwrite it, which works
// because the scenario is fully loaded before the function returns. If loading fails, the test is
// marked failed with the loader's message and an empty scenario is returned.
sim::scenario::Scenario scenario(const std::string& steps) {
  const std::string path = ::testing::TempDir() + "steps_" + std::to_string(getpid()) + ".yaml";
  std::ofstream(path) << "steps:\n" << steps;
  std::string error;
  auto s = sim::scenario::load_scenario(path, &rover_sim::check_option_words, error);
  EXPECT_TRUE(s) << error;
  return s.value_or(sim::scenario::Scenario{});
}

// Builds a record's fields without the outer braces. The cast to unsigned char keeps bytes above
// 127 positive: '\r' becomes 13, and 0xFF becomes 255 rather than -1.
std::string uart(int port, const char* dir, char byte) {
  return "\"port\":" + std::to_string(port) + ",\"dir\":\"" + dir + "\",\"byte\":" +
         std::to_string(static_cast<unsigned char>(byte));
}

// The runner is declared last so that it is destroyed first, while the machine it was given still
// exists. Its callback holds this object's address, so a Harness must stay where it was built.
struct Harness {
  sim::MachineScope scope;
  std::optional<int> status;
  Nanos ended_at = 0;
  std::unique_ptr<sim::scenario::ScenarioRunner> runner;

  explicit Harness(const std::string& steps) {
    sim::scenario::RunnerContext context;
    context.end = [this](int s) {
      status = s;
      ended_at = scope.get().now();
    };
    runner = std::make_unique<sim::scenario::ScenarioRunner>(scope.get(), scenario(steps), std::move(context));
    // The runner is set as the trace before it starts, so it misses no record from its first step
    // on.
    scope.get().set_trace(runner.get());
    runner->start();
  }
  void at(Nanos t, std::string_view ev, const std::string& fields) {
    // Time moves first, so a limit that runs out by t takes effect before the record is fed. Once
    // a status is set, nothing more is fed.
    scope.get().run_until(t);
    if (!status) scope.get().trace(ev, fields);
  }
  // All bytes of the string get the same time t; only their order tells them apart.
  void text(Nanos t, int port, const char* dir, const std::string& bytes) {
    for (const char c : bytes) at(t, "uart", uart(port, dir, c));
  }
  void run_until(Nanos t) { scope.get().run_until(t); }
};

TEST(ScenarioSteps, ALineErrorOnTheWatchedLineFailsTheStepAndOneOnAnotherDoesNot) {
  Harness h("  - no_line_error: {line: module}\n    for: 10s\n");
  // The module is on port 0, so an error on port 1 leaves the step running.
  h.at(2 * kSecond, "line_error", "\"port\":1,\"dir\":\"tx\",\"error\":\"framing\",\"baud\":9600");
  EXPECT_FALSE(h.status);
  h.at(3 * kSecond, "line_error", "\"port\":0,\"dir\":\"tx\",\"error\":\"bits\",\"baud\":9700,\"wrong\":16");
  ASSERT_TRUE(h.status);
  EXPECT_EQ(*h.status, 1);
  // The step ends at the error itself, not at the end of its 10 s span.
  EXPECT_EQ(h.ended_at, 3 * kSecond);
}

TEST(ScenarioSteps, ASpanWithoutLineErrorsHoldsWhenItEnds) {
  Harness h("  - no_line_error: {line: module}\n    for: 10s\n");
  h.at(2 * kSecond, "line_error", "\"port\":3,\"dir\":\"tx\",\"error\":\"lost\",\"baud\":115200");
  // Running to 11 s goes past the span, so an end at exactly 10 s shows that the step finished by
  // its own limit.
  h.run_until(11 * kSecond);
  ASSERT_TRUE(h.status);
  EXPECT_EQ(*h.status, 0);
  EXPECT_EQ(h.ended_at, 10 * kSecond);
}

// With `since: start` a line error on that line at any time before the step fails it at
// once, naming the first; errors on other lines, and before a plain span, do not.
TEST(ScenarioSteps, SinceStartALineErrorBeforeTheStepFailsItAtOnce) {
  struct Case {
    const char* check;
    int port;  // of the earlier line error
    int status;
    Nanos ended_at;
  };
  // The quiet step fills the first 5 s, so the second step begins at 5 s. A counted earlier error
  // ends the run right there; otherwise the 1 s span holds and ends at 5 + 1 = 6 s.
  for (const Case& c : {Case{"{line: motor, since: start}", 1, 1, 5 * kSecond},
                        Case{"{line: motor, since: start}", 0, 0, 6 * kSecond},
                        Case{"{line: motor}", 1, 0, 6 * kSecond}}) {
    SCOPED_TRACE(std::string(c.check) + " after an error on port " + std::to_string(c.port));
    Harness h("  - quiet: {line: console, dir: rx}\n    for: 5s\n  - no_line_error: " + std::string(c.check) +
              "\n    for: 1s\n");
    h.at(2 * kSecond, "line_error", "\"port\":" + std::to_string(c.port) + ",\"dir\":\"rx\",\"error\":\"framing\",\"baud\":115200");
    h.at(3 * kSecond, "line_error", "\"port\":" + std::to_string(c.port) + ",\"dir\":\"tx\",\"error\":\"lost\",\"baud\":115200");
    h.run_until(7 * kSecond);
    ASSERT_TRUE(h.status);
    EXPECT_EQ(*h.status, c.status);
    EXPECT_EQ(h.ended_at, c.ended_at);
  }
}

TEST(ScenarioSteps, TextMatchesAcrossBytesOnlyOnItsOwnLineAndDirection) {
  // The backslashes pass through two layers of quoting. C++ turns \\r into \r, which YAML reads as
  // a carriage return, and four backslashes become two and then the single one that escapes the
  // regex's parenthesis.
  Harness h("  - wait: {line: motor, text: \"1f9\\r\"}\n    within: 5s\n"
            "  - wait: {line: module, dir: rx, regex: \"^RSSI=\\\\(-[0-9]+\\\\)\"}\n    within: 5s\n");
  h.text(1 * kSecond, 0, "tx", "1f9\r");  // the module's line
  h.text(1 * kSecond, 1, "rx", "1f9\r");  // towards the chip
  // The text is split between 2 s and 3 s, so the step must keep the beginning between records.
  // The first wait ends at 3 s, which gives the second one until 8 s.
  h.text(2 * kSecond, 1, "tx", "1f");
  EXPECT_FALSE(h.status);
  h.text(3 * kSecond, 1, "tx", "9\r");
  // The regex waits for the end of its line: not yet on a partial one.
  h.text(4 * kSecond, 0, "rx", "RSSI=(-61) dBm");
  EXPECT_FALSE(h.status);
  h.text(4 * kSecond, 0, "rx", "\r\n");
  h.run_until(5 * kSecond);
  ASSERT_TRUE(h.status);
  EXPECT_EQ(*h.status, 0);
}

TEST(ScenarioSteps, AWaitTakesWhatCameBeforeItButNotWhatAnEarlierWaitTook) {
  Harness h("  - wait: {line: console, text: \"OK\"}\n    within: 5s\n"
            "  - wait: {line: console, text: \"OK\"}\n    within: 5s\n");
  // The first wait uses up the first OK, and the one after the space is left for the second.
  h.text(1 * kSecond, 3, "tx", "OK OK");
  h.run_until(2 * kSecond);
  ASSERT_TRUE(h.status);
  EXPECT_EQ(*h.status, 0);

  Harness once("  - wait: {line: console, text: \"OK\"}\n    within: 5s\n"
               "  - wait: {line: console, text: \"OK\"}\n    within: 5s\n");
  // The only OK ends the first wait at 1 s, so the second has until 1 + 5 = 6 s.
  once.text(1 * kSecond, 3, "tx", "OK");
  once.run_until(7 * kSecond);
  ASSERT_TRUE(once.status);
  EXPECT_EQ(*once.status, 1);
  EXPECT_EQ(once.ended_at, 6 * kSecond);  // the second wait's limit, from when it began
}

TEST(ScenarioSteps, MotorAndRequestExpectationsMatchTheirFields) {
  Harness h(
      "  - expect_motor: {motor: 2, dir: r}\n    within: 5s\n"
      "  - expect_request: {request: status-report, command: left, outcome: answered}\n"
      "    within: 5s\n");
  // Each of these two records has one field right and one wrong, so neither may satisfy the step.
  h.at(1 * kSecond, "motor", "\"motor\":2,\"dir\":\"f\",\"speed\":9");
  h.at(1 * kSecond, "motor", "\"motor\":1,\"dir\":\"r\",\"speed\":9");
  EXPECT_FALSE(h.status);
  // The step names no speed, so a record with speed 0 matches too.
  h.at(2 * kSecond, "motor", "\"motor\":2,\"dir\":\"r\",\"speed\":0");
  // This has the wanted command but the wrong outcome; the next record has the right outcome but
  // another command.
  h.at(3 * kSecond, "wifly_http",
       "\"bytes\":0,\"outcome\":\"timed-out\",\"request\":\"GET " + protocol::status_report_target(3) + " HTTP/1.0\"");
  h.at(3 * kSecond, "wifly_http",
       "\"bytes\":86,\"outcome\":\"answered\",\"request\":\"GET " + protocol::status_report_target(2) + " HTTP/1.0\"");
  EXPECT_FALSE(h.status);
  // Another parameter comes before the command here, so the command has to be found by its name in
  // the query and not by its position.
  h.at(4 * kSecond, "wifly_http",
       "\"bytes\":86,\"outcome\":\"answered\",\"request\":\"GET " + std::string(protocol::kStatusReportPath) + "?x=1&" +
           std::string(protocol::kStatusReportQuery) + "=3 HTTP/1.0\"");
  h.run_until(5 * kSecond);
  ASSERT_TRUE(h.status);
  EXPECT_EQ(*h.status, 0);
  EXPECT_EQ(h.ended_at, 4 * kSecond);
}

TEST(ScenarioSteps, AQuietLineFailsAtItsFirstByte) {
  Harness h("  - quiet: {line: motor}\n    for: 10s\n");
  h.text(1 * kSecond, 1, "rx", "x");  // the board's answer is the other way
  h.text(4 * kSecond, 1, "tx", "1");
  ASSERT_TRUE(h.status);
  EXPECT_EQ(*h.status, 1);
  EXPECT_EQ(h.ended_at, 4 * kSecond);
}

}  // namespace
