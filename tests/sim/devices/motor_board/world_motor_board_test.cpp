// The motor board on port 1: how it reads command lines, answers them and moves the robot.
#include "sim/motor_board/motor_board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::Nanos;
constexpr Nanos kSecond = 1'000'000'000;

// Serial peer that collects the board's replies at once, without spending virtual time. idle_at()
// stays 0, so the line never looks busy, and injected framing errors are dropped.
class FakeLine final : public sim::SerialLine {
 public:
  void send_to_chip(std::string_view bytes) override { sent += bytes; }
  void inject_framing_error() override {}
  Nanos char_time() const override { return 83'200; }
  Nanos idle_at() const override { return 0; }
  std::string sent;
};

// Keeps each event as its name, a space and its raw fields, without the time, so tests can compare
// whole strings.
class TraceLog final : public sim::TraceSink {
 public:
  void record(Nanos, std::string_view ev, std::string_view fields) override {
    lines.push_back(std::string(ev) + " " + std::string(fields));
  }
  std::vector<std::string> lines;
};

TEST(MotorCommandParse, ReadsTheBoardsCommandsAndRejectsEverythingElse) {
  struct Case {
    const char* line;
    bool ok;
    int motor;
    char dir;
    int speed;
  };
  // Exactly three characters pass: motor 1 or 2, lower-case f or r, one digit. A trailing space or
  // newline is refused, not trimmed. The zeros in refused rows are fillers that the loop skips.
  const Case cases[] = {
      {"1f9", true, 1, 'f', 9}, {"1r9", true, 1, 'r', 9}, {"1f0", true, 1, 'f', 0},
      {"2f9", true, 2, 'f', 9}, {"2r0", true, 2, 'r', 0}, {"1f5", true, 1, 'f', 5},
      {"", false, 0, 0, 0}, {"1f", false, 0, 0, 0}, {"f9", false, 0, 0, 0}, {"19", false, 0, 0, 0},
      {"1x9", false, 0, 0, 0}, {"3f9", false, 0, 0, 0}, {"0f9", false, 0, 0, 0}, {"1ff9", false, 0, 0, 0},
      {"1f10", false, 0, 0, 0}, {"1f9 ", false, 0, 0, 0}, {"-1f9", false, 0, 0, 0}, {"1F9", false, 0, 0, 0}, {"1f9\n", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = sim::parse_motor_command(c.line);
    // Must stop the test on a mismatch: reading through got below is undefined when the parse
    // returned nothing.
    ASSERT_EQ(got.has_value(), c.ok) << '"' << c.line << '"';
    if (!c.ok) continue;
    EXPECT_EQ(got->motor, c.motor) << c.line;
    EXPECT_EQ(got->direction, c.dir) << c.line;
    EXPECT_EQ(got->speed, c.speed) << c.line;
  }
}

TEST(MotorReplyText, EscapesStandForTheirBytes) {
  struct Case {
    const char* given;
    const char* bytes;  // nullptr: refused
  };
  // The doubled backslashes put the escape itself into the input: the second row gives six
  // characters and expects four bytes. A hex escape needs two digits, so one digit is refused, as
  // is a lone backslash at the end.
  const Case cases[] = {
      {"OK", "OK"}, {"OK\\r\\n", "OK\r\n"}, {"a\\tb", "a\tb"}, {"back\\\\slash", "back\\slash"},
      {"\\x41\\x7e", "A~"}, {"", ""}, {"\\q", nullptr}, {"end\\", nullptr}, {"\\x4", nullptr}, {"\\xZZ", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto got = sim::decode_reply_text(c.given, &error);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.given;
      EXPECT_NE(error.find("unknown escape"), std::string::npos) << c.given;
    } else {
      ASSERT_TRUE(got.has_value()) << c.given << ": " << error;
      EXPECT_EQ(*got, c.bytes) << c.given;
    }
  }
}

class MotorBoardTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so scope has to stay ahead of world and board, which
  // both take its machine.
  MotorBoardTest() : world(scope.get(), open_room()), board(scope.get(), &world) {
    board.attach(line);
    scope.get().set_trace(&trace);
  }
  // trace is destroyed before scope, so the machine has to drop the pointer while both still
  // exist.
  ~MotorBoardTest() override { scope.get().set_trace(nullptr); }

  static sim::Room open_room() {
    sim::Room r;
    r.access_points = {{"ap", {0, 0}, -30}};
    r.noise_sigma_db = 0;
    r.robot.start = {0, 0};
    return r;
  }
  // Hands over the bytes without advancing virtual time, so commands typed in one call share the
  // same instant; distance is covered in run_for.
  void type(std::string_view bytes) {
    for (const char c : bytes) board.on_byte_from_chip(static_cast<std::uint8_t>(c));
  }
  void run_for(Nanos d) { scope.get().run_until(scope.get().now() + d); }

  sim::MachineScope scope;
  FakeLine line;
  TraceLog trace;
  sim::World world;
  sim::MotorBoard board;
};

TEST_F(MotorBoardTest, TractionMovesForwardAndBackAndSpeedZeroStops) {
  type("1f9\r");
  run_for(2 * kSecond);
  type("1f0\r");
  run_for(kSecond);
  // Speed 9 covers 0.5 a second: two seconds give 1.0, and the second after the stop adds nothing.
  EXPECT_NEAR(world.pose().x, 1.0, 1e-9);
  type("1r9\r");
  run_for(kSecond);
  type("1f0\r");  // the firmware's stop after a back step keeps the letter f
  run_for(kSecond);
  EXPECT_NEAR(world.pose().x, 0.5, 1e-9);
  EXPECT_EQ(board.commands_read(), 4);
}

TEST_F(MotorBoardTest, SteeringRightLeftAndStraight) {
  // Steering comes first, so the wheels are already turned when traction starts.
  type("2f9\r1f9\r");
  run_for(kSecond);
  type("1f0\r2f0\r");
  const double right = world.pose().heading;
  EXPECT_LT(right, -0.1);
  type("2r9\r1f9\r");
  run_for(kSecond);
  type("1f0\r2r0\r");
  // The left turn lasts as long as the right one at the same speed, so the two changes of heading
  // cancel.
  EXPECT_NEAR(world.pose().heading, 0.0, 1e-9);
  type("1f9\r");  // wheels straight again: the heading holds
  run_for(kSecond);
  EXPECT_NEAR(world.pose().heading, 0.0, 1e-9);
}

TEST_F(MotorBoardTest, AMalformedCommandIsTracedAndIgnored) {
  type("1x9\r");
  // However long it is, the line up to its carriage return counts as one rejection, and the next
  // command is read from a fresh start.
  type("garbage that goes on and on past any command length\r");
  type("1f9\r");
  EXPECT_EQ(board.commands_rejected(), 2);
  EXPECT_EQ(board.commands_read(), 1);
  run_for(kSecond);
  EXPECT_NEAR(world.pose().x, 0.5, 1e-9);
  // The prefix test keeps both motor and motor_bad events and leaves out whatever else the machine
  // traces.
  std::vector<std::string> motor_events;
  for (const auto& l : trace.lines)
    if (l.rfind("motor", 0) == 0) motor_events.push_back(l);
  ASSERT_EQ(motor_events.size(), 3u);
  EXPECT_EQ(motor_events[0], "motor_bad \"line\":\"1x9\",\"why\":\"not <motor><f|r><speed>\"");
  EXPECT_EQ(motor_events[1].rfind("motor_bad ", 0), 0u);
  EXPECT_NE(motor_events[1].find("too long"), std::string::npos);
  EXPECT_EQ(motor_events[2], "motor \"motor\":1,\"dir\":\"f\",\"speed\":9");
}

TEST_F(MotorBoardTest, SilentByDefaultAndAnswersEveryCommandWhenConfigured) {
  type("1f9\r");
  EXPECT_EQ(line.sent, "");
  board.set_reply("OK\r\n");
  type("1f9\r1f0\r");
  type("bad\r");
  // Three lines were typed after set_reply but only two are answered: a rejected line gets no
  // reply.
  EXPECT_EQ(line.sent, "OK\r\nOK\r\n");
}

TEST(MotorBoardAlone, WithoutAWorldItStillReadsAndAnswers) {
  sim::MachineScope scope;
  FakeLine line;
  // The world pointer may be null: commands are still counted and answered, with no robot to move.
  sim::MotorBoard board(scope.get(), nullptr);
  board.attach(line);
  board.set_reply("A");
  for (const char c : std::string_view("2r9\r")) board.on_byte_from_chip(static_cast<std::uint8_t>(c));
  EXPECT_EQ(board.commands_read(), 1);
  EXPECT_EQ(line.sent, "A");
}

}  // namespace
