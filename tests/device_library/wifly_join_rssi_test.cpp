// Network join, RSSI reading and the diagnostic dialogues, against a scripted module and
// against the module model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "sim/wifly/wifly_module.h"
#include "wifly_fixture.h"

namespace wifly_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRssiBanner[] = "\r\n********** RSSI **********\r\n";

// One answer of the module with the number and the console text it must lead to.
struct RssiCase {
  const char* name;
  std::string capture;  // what the module answers to "show rssi"
  int rssi;
  std::string log;      // the console line after the banner
};

class WiflyRssiTest : public WiflyDriverTest, public ::testing::WithParamInterface<RssiCase> {};

TEST_P(WiflyRssiTest, ReadsTheValueAfterTheMarkerUpToItsParenthesis) {
  const RssiCase& c = GetParam();
  ScriptedModule module;
  plug(module);
  // An empty capture registers no answer, so the module stays silent and the window runs out with
  // nothing received.
  if (!c.capture.empty()) module.reply("show rssi", c.capture);
  // The reading comes back unsigned, so -62 arrives as 4294967234 and needs the cast to compare as
  // a negative number.
  const int rssi = static_cast<int>(WiflyRssi());
  WiflyDelayMs(10);
  EXPECT_EQ(rssi, c.rssi);
  EXPECT_EQ(module.text(), "show rssi\r\n");
  EXPECT_EQ(console(), kRssiBanner + c.log);
  // The count outlives the clearing of the buffers. The rows stay below 320 bytes, so it equals
  // the capture's size without a wrap.
  EXPECT_EQ(sizeAsk, c.capture.size());
  // The OR is zero just when the first byte of all three buffers is zero.
  EXPECT_EQ(buffRx[0] | buffTx[0] | buffLog[0], 0) << "the buffers are cleared at the end";
}

// 307 characters. The capture takes 314 bytes and fits the receive buffer, but "El RSSI es: ", the
// value and the newline make 320, which with the NUL is one more than buffLog holds.
const std::string kLongValue = "-6" + std::string(305, 'x');

// The value starts six characters after the first capital R or S, whatever follows that letter. In
// "Scan: RSSI=(-62)" the S of "Scan" is the marker, six characters on stands "RSSI=(-62", and that
// reads as 0. The closing parenthesis is looked for from the value's second character, so
// "RSSI=()-5)" shows ")-5". Without one, the rest of the text is the value. The lowest int is
// written as a subtraction because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, WiflyRssiTest,
    ::testing::Values(RssiCase{"report", "show rssi\r\nRSSI=(-62) dBm\r\n<4.00> ", -62, "El RSSI es: -62\n"},
                      RssiCase{"stray_marker_first", "Scan: RSSI=(-62) dBm\r\n", 0, "El RSSI es: RSSI=(-62\n"},
                      RssiCase{"stray_marker_then_digits", "Sx =  -71) z", -71, "El RSSI es: -71\n"},
                      RssiCase{"marker_near_the_end", "show rssi\r\nRSSI", 0, "El RSSI es: \n"},
                      RssiCase{"no_parenthesis", "RSSI=(-58 dBm", -58, "El RSSI es: -58 dBm\n"},
                      RssiCase{"beyond_an_int", "RSSI=(-99999999999) dBm", -2147483647 - 1,
                               "El RSSI es: -99999999999\n"},
                      RssiCase{"leading_parenthesis", "RSSI=()-5)", 0, "El RSSI es: )-5\n"},
                      RssiCase{"no_marker", "show rssi\r\n<4.00> ", 0, "No hemos recibido ninguna lectura del RSSI\n"},
                      RssiCase{"nothing_came", "", 0, "No hemos recibido ninguna lectura del RSSI\n"},
                      RssiCase{"value_longer_than_the_log_buffer", "RSSI=(" + kLongValue + ")", -6,
                               "El RSSI es: " + kLongValue + "\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The driver against the module model: reset, then the dialogue under test.
class WiflyWithModel : public WiflyDriverTest {
 protected:
  // Leaves a freshly reset module on port 0, knowing this one network, and an empty console. The
  // module lives in a member because the tests go on talking to it after this returns.
  void start(std::string ssid, std::string passphrase) {
    sim::wifly::WiflyModuleConfig config;
    config.network = {std::move(ssid), std::move(passphrase)};
    module_ = std::make_unique<sim::wifly::WiflyModule>(config);
    plug(*module_);
    board_.attach_pin(0, 22, *module_);
    WiflyReset();
    // Takes in the start-up text. Left unread, it would mix with the first reply the test looks
    // at.
    WiflyUART0scanf(buffRx, 3000);
    clear_console();
  }
  // The driver's join takes writable strings.
  std::uint32_t conect(std::string passphrase, std::string ssid = "TestNet") {
    // The parameters are the helper's own copies, so data() hands out writable memory that lasts
    // for the call. The passphrase goes first, the network second.
    return WiflyConect(passphrase.data(), ssid.data());
  }
  std::unique_ptr<sim::wifly::WiflyModule> module_;
};

// Everything the join shows on the console for a network with this passphrase.
std::string join_console(const std::string& passphrase) {
  // Builds its own machine, board and console, so two calls start alike and their output can be
  // compared byte for byte. UARTInit is enough for port 3 because the fixture's SetUp has already
  // created the kernel mutexes.
  sim::MachineScope scope;
  sim::Board board(scope.get());
  sim::ConsoleTerminal console;
  board.attach(3, console);
  SystemInit();
  UARTInit(3, 115200);
  sim::wifly::WiflyModuleConfig config;
  config.network = {"TestNet", passphrase};
  sim::wifly::WiflyModule module(config);
  board.attach(0, module);
  board.attach_pin(0, 22, module);
  UARTInit(0, 9600);
  WiflyReset();
  WiflyUART0scanf(buffRx, 3000);
  std::string password = passphrase;
  std::string red = "TestNet";
  WiflyConect(password.data(), red.data());
  // Lets the last console bytes leave the port before the text is read.
  WiflyDelayMs(20);
  return console.received();
}

// The 8 counts the asterisks of the mask, not the bytes captured.
constexpr char kMaskedPhraseLine[] =
    "******** LOG Respuesta WiFly ******** : Hemos recibido 8 chars con: ******** \n";

TEST_F(WiflyDriverTest, ThePassphraseNeverReachesTheConsoleAndItsLengthDoesNotShow) {
  // 8 characters here and 28 below: a count or an echo taken from the real capture would make the
  // two logs differ.
  const std::string short_phrase = "SHORTPW1";
  const std::string long_phrase = "A1B2C3D4E5F6G7H8J9K0LMNPQRST";
  const std::string with_short = join_console(short_phrase);
  const std::string with_long = join_console(long_phrase);
  EXPECT_THAT(with_short, Not(HasSubstr(short_phrase)));
  EXPECT_THAT(with_long, Not(HasSubstr(long_phrase)));
  EXPECT_THAT(with_short, HasSubstr(kMaskedPhraseLine)) << "the passphrase's window shows the mask alone";
  EXPECT_EQ(with_short, with_long) << "the same mask and count for both lengths";
}

// Where the module's echo of the passphrase command lands, and what else comes with it.
// Every piece is sent `delay` after the last byte of the command it answers.
struct EchoPiece {
  // The values 0, 1 and 2 index the array of command lines in the test below, so both must keep
  // the same order.
  enum class After { kDollars, kPhrase, kJoin } after;
  sim::Nanos delay;
  std::string text;  // "{echo}" stands for the row's fragment of the echo
};

struct EchoOrder {
  const char* name;
  // Each piece runs on its own delay, so the order in the list does not decide the order of
  // arrival.
  std::vector<EchoPiece> pieces;
};

// What of the echo "set wlan phrase <passphrase>\r\n" reaches the line.
struct EchoFragment {
  const char* name;
  // Gets the complete echo, CR LF included, and returns the bytes that arrive.
  std::string (*cut)(const std::string& echo);
};

std::string EveryByte(const std::string& echo) { return echo; }
std::string HeadLost(const std::string& echo) { return echo.substr(11); }  // from "rase " on
// Drops indexes 3, 7, 11 and so on: "set wlan" becomes "setwla". The command words are no longer
// whole, yet three neighbouring passphrase characters can still stand together.
std::string EveryFourthLost(const std::string& echo) {
  std::string out;
  for (std::size_t i = 0; i < echo.size(); ++i)
    if (i % 4 != 3) out += echo[i];
  return out;
}
// Drops indexes 2, 5, 8 and so on: "set wlan " becomes "se wan". At most two neighbours of the
// echo stay together.
std::string EveryThirdLost(const std::string& echo) {
  std::string out;
  for (std::size_t i = 0; i < echo.size(); ++i)
    if (i % 3 != 2) out += echo[i];
  return out;
}
// Eight bytes are six passphrase characters and CR LF: "Kq7#zW2p" leaves "7#zW2p". Nothing of the
// command is left to recognise the echo by.
std::string PassphraseTailOnly(const std::string& echo) { return echo.substr(echo.size() - 8); }

const EchoFragment kFragments[] = {
    {"whole", EveryByte},
    {"head_lost", HeadLost},
    {"every_fourth_lost", EveryFourthLost},
    {"every_third_lost", EveryThirdLost},
    {"passphrase_tail_only", PassphraseTailOnly},
};

using After = EchoPiece::After;
constexpr sim::Nanos kSpill = 1100 * kMs;  // past the passphrase's window, inside the join's
// The rows move the echo through the dialogue, from the passphrase's window to the end of the
// join's. In the split row the 63-character passphrase gives an echo of 81 bytes, about 84 ms, so
// starting at 900 ms it still ends inside the first window.
const EchoOrder kOrders[] = {
    {"echo_first", {{After::kPhrase, 20 * kMs, "{echo}AOK\r\n<4.00> "}}},
    // "CMD" just after its window: it waits in the receive FIFO and opens the next capture.
    {"late_cmd_then_echo", {{After::kDollars, 1005 * kMs, "CMD\r\n"}, {After::kPhrase, 20 * kMs, "{echo}AOK\r\n"}}},
    {"line_end_then_echo", {{After::kPhrase, 10 * kMs, "\r\n"}, {After::kPhrase, 30 * kMs, "{echo}AOK\r\n"}}},
    {"module_line_then_echo",
     {{After::kPhrase, 10 * kMs, "*Reboot*\r\n"}, {After::kPhrase, 40 * kMs, "{echo}AOK\r\n<4.00> "}}},
    {"echo_in_the_joins_window", {{After::kPhrase, kSpill, "{echo}AOK\r\n<4.00> "}}},
    {"echo_split_between_windows", {{After::kPhrase, 900 * kMs, "{echo}"}, {After::kPhrase, kSpill, "{echo}AOK\r\n"}}},
    // Arrives while the join command is sent: the FIFO keeps 16 bytes, the rest overruns.
    {"echo_during_the_join_send", {{After::kPhrase, 1010 * kMs, "{echo}AOK\r\n"}}},
    {"echo_after_the_joins_own_lines", {{After::kJoin, 200 * kMs, "{echo}"}}},
};

// Both mix letters, digits and signs, so three of their characters in a row do not turn up in the
// fixed text of the log.
const char* const kPassphrases[] = {
    "Kq7#zW2p",                                                         // the shortest WPA passphrase
    "Q7#Z9@L2!V8%J4&W6G1?Y5+R3=H0~F7^N9(K2)U8_M4;X6[B3]E5{T1}I9|O4-C",  // the longest, 63 characters
};

// The first run of three or more consecutive passphrase characters in `text`, or "".
std::string PassphraseRun(const std::string& text, const std::string& passphrase) {
  // A longer run contains a run of three, so testing that length is enough. Adding 3 on the left
  // avoids an unsigned underflow; a passphrase below three characters gives "".
  for (std::size_t i = 0; i + 3 <= passphrase.size(); ++i) {
    if (text.find(passphrase.substr(i, 3)) != std::string::npos) return passphrase.substr(i, 3);
  }
  return "";
}

// Runs 80 joins: two passphrases, eight arrival orders and five fragments.
TEST_F(WiflyDriverTest, NoPieceOfThePassphraseReachesTheConsoleWhateverArrivesFirst) {
  for (const std::string passphrase : kPassphrases) {
    const std::string echo = "set wlan phrase " + passphrase + "\r\n";
    for (const EchoOrder& order : kOrders) {
      for (const EchoFragment& fragment : kFragments) {
        SCOPED_TRACE(std::string(order.name) + " / " + fragment.name + " / " + std::to_string(passphrase.size()) +
                     " characters");
        // A new machine for each combination, so bytes still waiting or scheduled from one do not
        // reach the next.
        sim::MachineScope scope;
        sim::Board board(scope.get());
        sim::ConsoleTerminal console;
        board.attach(3, console);
        SystemInit();
        UARTInit(3, 115200);
        ScriptedModule module;
        board.attach(0, module);
        UARTInit(0, 9600);
        // The keys carry no CR LF because the scripted module strips it before the lookup.
        const std::string lines[] = {"$$$", echo.substr(0, echo.size() - 2), "join TestNet"};
        // reply() replaces the whole list for its line, so it has to come before reply_also(); the
        // other way round it would discard the pieces.
        module.reply(lines[2], "join TestNet\r\nAuto-Assoc TestNet chan=6 mode=WPA2 SCAN OK\r\n<4.00> ");
        module.reply_also(lines[2], "Associated!\r\n", 300 * kMs);
        for (const EchoPiece& piece : order.pieces) {
          std::string text = piece.text;
          // The placeholder is six characters long. Pieces without it, such as "CMD", go out as
          // written.
          if (const auto at = text.find("{echo}"); at != std::string::npos) text.replace(at, 6, fragment.cut(echo));
          // "$$$" and the passphrase command have no basic answer, so their first piece creates
          // the entry.
          module.reply_also(lines[static_cast<int>(piece.after)], text, piece.delay);
        }
        std::string password = passphrase;
        std::string red = "TestNet";
        WiflyConect(password.data(), red.data());
        WiflyDelayMs(20);
        const std::string log = console.received();
        EXPECT_EQ(PassphraseRun(log, passphrase), "") << log;
        EXPECT_THAT(log, HasSubstr(kMaskedPhraseLine));
        EXPECT_THAT(log, HasSubstr("Associated!")) << "the join's own lines still show";
        // The mask concerns the console alone: the module must still get the real passphrase.
        EXPECT_THAT(module.text(), HasSubstr(echo)) << "the command itself goes out whole";
      }
    }
  }
}

TEST_F(WiflyWithModel, ConectSendsDollarsPassphraseAndJoinEachWithAWindow) {
  start("TestNet", "PASSPHRASE0123456789");
  // Drops what was recorded before the join, so the indexes below count its own sends.
  tap_.list.clear();
  conect("PASSPHRASE0123456789");
  const auto& sent = tap_.list;
  // Ends the test on another count, before the indexing below.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, "$$$");
  EXPECT_EQ(sent[1].bytes, "set wlan phrase PASSPHRASE0123456789\r\n");
  EXPECT_EQ(sent[2].bytes, "join TestNet\r\n");
  // t marks the end of a transmission's first byte, so the gap holds the window and about one
  // character time.
  EXPECT_GE(sent[1].t - sent[0].end, 1000 * kMs) << "a 1000 ms window after each send";
  EXPECT_GE(sent[2].t - sent[1].end, 1000 * kMs);
  EXPECT_LT(sent[2].t - sent[1].end, 1020 * kMs) << "and nothing more than the window and the log line";
  EXPECT_TRUE(module_->associated());
  EXPECT_EQ(module_->mode(), sim::wifly::WiflyModule::Mode::kCommand);
  // The model does not list "$$$" among its commands, and it masks the passphrase in its own
  // record.
  ASSERT_EQ(module_->commands().size(), 2u);
  EXPECT_EQ(module_->commands()[0], "set wlan phrase ********");
  EXPECT_EQ(module_->commands()[1], "join TestNet");
  const std::string log = console();
  const std::string head = "******** LOG Respuesta WiFly ******** : Hemos recibido ";
  std::size_t lines = 0;
  // Counts the log lines by their heading, stepping one character past each find: one line per
  // window.
  for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_THAT(log, HasSubstr(head + "5 chars con: CMD\r\n \n"));
  EXPECT_THAT(log, HasSubstr("Associated!"));
}

TEST_F(WiflyWithModel, AWrongPassphraseShowsOnlyInTheLog) {
  start("TestNet", "PASSPHRASE0123456789");
  // The result is 0 although the join failed, so the failure is checked through the module's state
  // and the console text.
  EXPECT_EQ(conect("WRONGPASSPHRASE00000"), 0u);
  EXPECT_FALSE(module_->associated());
  EXPECT_THAT(console(), HasSubstr("Disconn from TestNet,AUTH-ERR"));
  EXPECT_THAT(console(), Not(HasSubstr("WRONGPASSPHRASE00000")));
}

TEST_F(WiflyWithModel, RssiFromTheModelAfterTheJoin) {
  start("TestNet", "PASSPHRASE0123456789");
  conect("PASSPHRASE0123456789");
  // The end of the join's log line may still be on its way. It has to be out before the clear,
  // because the console is compared exactly below.
  WiflyDelayMs(5);
  clear_console();
  EXPECT_EQ(static_cast<int>(WiflyRssi()), -45);
  WiflyDelayMs(10);
  EXPECT_EQ(console(), std::string(kRssiBanner) + "El RSSI es: -45\n");
}

TEST_F(WiflyWithModel, DiagnosticsReadTheirValuesFromTheModel) {
  start("TestNet", "PASSPHRASE0123456789");
  conect("PASSPHRASE0123456789");
  clear_console();
  // The address goes to the console and the result stays 0.
  EXPECT_EQ(WiflyIp(), 0u);
  EXPECT_EQ(WiflyCanal(), 6u);
  EXPECT_EQ(WiflyPowerTx(), 12u);
  // The change itself returns 0, so a second reading shows whether the module took the new value.
  EXPECT_EQ(WiflyChangePowerTx(7), 0u);
  EXPECT_EQ(WiflyPowerTx(), 7u);
  // The uptime grows with the dialogues before it, so a lower bound is checked and no exact value.
  EXPECT_GE(WiflyTimePower(), 4u);
  std::string gateway = "192.168.1.1";
  WiflyPing(gateway.data());
  WiflyDelayMs(10);
  const std::string log = console();
  EXPECT_THAT(log, HasSubstr("\r\n********** IP asignada **********\r\nLa direccion asignada es: 192.168.1.23 \n"));
  EXPECT_THAT(log, HasSubstr("\r\n********** Canal asignado **********\r\nEl canal asignado es: 6 \n"));
  EXPECT_THAT(log, HasSubstr("\r\n********** Ver potencia Tx **********\r\nLa potencia de Tx es: 12 \n"));
  EXPECT_THAT(log, HasSubstr("\r\n********** Cambiamos la potencia Tx **********\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\n********** La nueva potencia Tx es: **********\r\nLa potencia de Tx es: 7 \n"));
  EXPECT_THAT(log, HasSubstr("\r\n********** Tiempo de encendido Wifly **********\r\nEl tiempo es de: "));
  EXPECT_THAT(log, HasSubstr("\r\n********** Hacemos PING **********\r\n"));
  EXPECT_THAT(log, HasSubstr("64 bytes from 192.168.1.1"));
  EXPECT_THAT(log, Not(HasSubstr("PASSPHRASE0123456789")));
}

TEST_F(WiflyDriverTest, ADiagnosticWithoutItsMarkerSaysNoReadingCame) {
  ScriptedModule module;
  plug(module);
  // An answer does arrive, but without the text the channel is read from. The result is then 0 and
  // a line says so, as for a silent module.
  module.reply("get wlan", "get wlan\r\nERR: ?-Cmd\r\n<4.00> ");
  EXPECT_EQ(WiflyCanal(), 0u);
  WiflyDelayMs(10);
  EXPECT_EQ(console(), "\r\n********** Canal asignado **********\r\nNo hemos recibido ninguna lectura del Wifly\n");
}

}  // namespace
}  // namespace wifly_test

namespace wifly_test {
namespace {

// The module echoes a command as it arrives, while the driver is still sending it. A
// command longer than the 16-byte receive FIFO is logged with its whole echo and the
// reply, the same bytes whether the module's clock is slow, exact or fast: reception
// closed during the send let the FIFO overrun, and which bytes were lost followed the
// module's timing within a character.
class WiflyModuleClockTest : public WiflyWithModel, public ::testing::WithParamInterface<double> {};

TEST_P(WiflyModuleClockTest, ALongCommandIsLoggedWithItsWholeEcho) {
  // Set before start() so that the reset, the join and the command all run on the same clock
  // error.
  board_.uart(0).set_device_clock_error(GetParam());
  start("TestNet", "PASSPHRASE0123456789");
  conect("PASSPHRASE0123456789");
  WiflyDelayMs(5);
  clear_console();
  snprintf(buffTx, BUFSIZE, "set dns name rover-web.example.org");
  // 34 characters and CR LF make 36 bytes, more than twice the receive FIFO, so reception has to
  // work during the send.
  WiflyComand(0, buffTx);
  WiflyLogResponse(1000, 3);
  WiflyDelayMs(10);
  // 48 is the echo's 36 bytes, 5 for "AOK" with its line end and 7 for the prompt with its blank.
  EXPECT_EQ(
      console(),
      "******** LOG Respuesta WiFly ******** : Hemos recibido 48 chars con: set dns name rover-web.example.org\r\n"
      "AOK\r\n<4.00>  \n");
}

INSTANTIATE_TEST_SUITE_P(ModuleClock, WiflyModuleClockTest, ::testing::Values(-1.0, 0.0, 1.0),
                         [](const auto& param_info) {
                           // A test name takes letters, digits and underscores, so "-1.0" cannot
                           // serve as one.
                           return param_info.param < 0   ? std::string("slow_1_percent")
                                  : param_info.param > 0 ? std::string("fast_1_percent")
                                                         : std::string("exact");
                         });

}  // namespace
}  // namespace wifly_test
