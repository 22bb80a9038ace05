// The motor controller driver against the chip model: the bytes of every motion on port 1,
// its receive windows and pauses in virtual time, the answer log lines and the buffers.
#include <cstring>
#include <string>
#include <vector>

#include "motor_fixture.h"

namespace motor_test {
namespace {

struct Step {
  std::string text;     // console text printed before the command
  std::string command;  // bytes on port 1
  bool pause_after;     // a 1000 ms pause follows the step's receive window
};

struct Motion {
  int code;
  std::vector<Step> steps;
};

const Step kStop{"Parar\n\n", "1f0\r", false};
const Step kForward{"Adelante\n\n", "1f9\r", true};

const Motion kMotions[] = {
    {0, {kStop}},
    {1, {kForward, kStop}},
    {2, {{"Giro de ruedas derecha\n\n", "2f9\r", true}, kForward, kStop, {"Ruedas rectas\n\n", "2f0\r", false}}},
    {3, {{"Giro de ruedas izquierda\n\n", "2r9\r", true}, kForward, kStop, {"Ruedas rectas\n\n", "2r0\r", false}}},
    {4, {{"Atras \n\n", "1r9\r", true}, kStop}},
};

void PrintTo(const Motion& m, std::ostream* os) { *os << "code " << m.code; }

class MotionTest : public MotorFixture, public ::testing::WithParamInterface<Motion> {};

TEST_P(MotionTest, SendsItsCommandsWithTheirWindowsAndPauses) {
  const Motion& m = GetParam();
  const Nanos ct = char_time();
  const Nanos start = now();
  EXPECT_EQ(MotorControl(m.code), 0u);
  const Nanos took = now() - start;
  drain();

  std::string bytes;
  std::string log;
  Nanos silent = 0;
  std::size_t printed = 0;
  for (const auto& s : m.steps) {
    bytes += s.command;
    log += s.text + kSilentLog;
    silent += 1000 * kMs + (s.pause_after ? 1000 * kMs : 0);
    // Each text's last byte is handed over without waiting for its frame.
    printed += s.text.size() - 1 + kSilentLog.size() - 1 + s.command.size() - 1;
  }
  EXPECT_EQ(motors.bytes, bytes);
  EXPECT_EQ(console.received(), log);
  ASSERT_EQ(motors.commands.size(), m.steps.size());

  // Between two commands lie the window, the pause if any, and the console texts.
  for (std::size_t k = 0; k + 1 < m.steps.size(); ++k) {
    const Nanos gap = motors.commands[k + 1].first_byte_at - motors.commands[k].end_at;
    const Nanos expected = 1000 * kMs + (m.steps[k].pause_after ? 1000 * kMs : 0) +
                           (kSilentLog.size() + m.steps[k + 1].text.size()) * ct;
    EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(expected), 3.0 * static_cast<double>(ct))
        << "code " << m.code << " between commands " << k << " and " << k + 1;
  }
  // The whole motion: its windows and pauses plus the time the bytes take to go out.
  EXPECT_NEAR(static_cast<double>(took), static_cast<double>(silent + printed * ct), 3.0 * static_cast<double>(ct));
  EXPECT_EQ(LPC_UART1->IER, 6u);
}

INSTANTIATE_TEST_SUITE_P(Codes, MotionTest, ::testing::ValuesIn(kMotions),
                         [](const auto& param_info) { return "code" + std::to_string(param_info.param.code); });

TEST_F(MotorFixture, CodesOutsideZeroToFourDoNothingAndTakeNoTime) {
  for (const int code : {5, -1, 7, 1000}) {
    const Nanos start = now();
    EXPECT_EQ(MotorControl(code), 0u);
    EXPECT_EQ(now(), start) << code;
  }
  drain();
  EXPECT_EQ(motors.bytes, "");
  EXPECT_EQ(console.received(), "");
}

TEST_F(MotorFixture, AnAnswerIsCapturedLoggedAndKept) {
  motors.reply = "OK4\r";
  MotorControl(0);
  drain();
  EXPECT_EQ(sizeAsk, 4u);
  EXPECT_STREQ(buffRx, "OK4\r");
  EXPECT_EQ(console.received(),
            "Parar\n\n******** LOG Respuesta Motor ******** : Hemos recibido 4 chars con: OK4\r \n");
}

TEST_F(MotorFixture, ALongAnswerReachesTheConsoleWholeAndBuffLogStaysInBounds) {
  // 300 characters: the line would be 372 characters, more than buffLog holds.
  std::string answer;
  for (int i = 0; i < 300; ++i) answer += static_cast<char>('a' + i % 26);
  motors.reply = answer;
  MotorControl(0);
  drain();
  EXPECT_EQ(sizeAsk, 300u);
  EXPECT_EQ(console.received(),
            "Parar\n\n******** LOG Respuesta Motor ******** : Hemos recibido 300 chars con: " + answer + " \n");
  EXPECT_LT(std::strlen(buffLog), sizeof buffLog);
}

TEST_F(MotorFixture, AnAnswerThatWrapsThePortBufferKeepsOnlyItsLastBytes) {
  std::string answer(320, 'x');
  answer += "0123456789";
  motors.reply = answer;
  MotorControl(0);
  drain();
  EXPECT_EQ(sizeAsk, 10u);
  EXPECT_STREQ(buffRx, "0123456789");
}

TEST_F(MotorFixture, AZeroByteEndsTheLoggedTextButEveryByteIsCounted) {
  motors.reply = std::string("AB\0CD", 5);
  MotorControl(0);
  drain();
  EXPECT_EQ(sizeAsk, 5u);
  EXPECT_STREQ(buffRx, "AB");
  EXPECT_EQ(console.received(), "Parar\n\n******** LOG Respuesta Motor ******** : Hemos recibido 5 chars con: AB \n");
}

TEST_F(MotorFixture, ALateAnswerShowsUpInTheNextWindow) {
  // Bytes that arrive while reception is closed stay in the port and open the next capture.
  MotorControl(0);
  board.uart(1).send_to_chip("late");
  drain();
  MotorControl(0);
  EXPECT_EQ(sizeAsk, 4u);
  EXPECT_STREQ(buffRx, "late");
}

TEST_F(MotorFixture, ASendClearsTheExchangeBuffersAndKeepsSizeAsk) {
  std::memset(buffRx, 'r', sizeof buffRx - 1);
  std::memset(buffLog, 'l', sizeof buffLog - 1);
  sizeAsk = 77;
  MotorMakeComand(2, "r", 9);
  EXPECT_STREQ(buffTx, "2r9\r");
  MotorSendComand(1, buffTx);
  drain();
  EXPECT_EQ(motors.bytes, "2r9\r");
  for (std::size_t i = 0; i < BUFSIZE; ++i) {
    ASSERT_EQ(buffTx[i], 0) << i;
    ASSERT_EQ(buffRx[i], 0) << i;
    ASSERT_EQ(buffLog[i], 0) << i;
  }
  EXPECT_EQ(sizeAsk, 77u);
}

TEST_F(MotorFixture, ASilentWindowLastsItsTimeoutOnly) {
  const Nanos start = now();
  char capture[BUFSIZE];
  EXPECT_EQ(MotorUART1scanf(capture, 250), 0u);
  EXPECT_EQ(now() - start, 250 * kMs);
  EXPECT_STREQ(capture, "");
  EXPECT_EQ(LPC_UART1->IER, 6u);
}

TEST_F(MotorFixture, DelaysSpinTheirMillisecondsExactly) {
  struct Case {
    int ms;
    Nanos took;
  };
  for (const Case c : {Case{0, 0}, Case{1, kMs}, Case{1000, 1000 * kMs}}) {
    const Nanos start = now();
    MotorDelayMs(c.ms);
    EXPECT_EQ(now() - start, c.took) << c.ms;
  }
}

}  // namespace
}  // namespace motor_test
