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
  if (!c.capture.empty()) module.reply("show rssi", c.capture);
  const int rssi = static_cast<int>(WiflyRssi());
  WiflyDelayMs(10);
  EXPECT_EQ(rssi, c.rssi);
  EXPECT_EQ(module.text(), "show rssi\r\n");
  EXPECT_EQ(console(), kRssiBanner + c.log);
  EXPECT_EQ(sizeAsk, c.capture.size());
  EXPECT_EQ(buffRx[0] | buffTx[0] | buffLog[0], 0) << "the buffers are cleared at the end";
}

const std::string kLongValue = "-6" + std::string(305, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, WiflyRssiTest,
    ::testing::Values(
        RssiCase{"report", "show rssi\r\nRSSI=(-62) dBm\r\n<4.00> ", -62, "El RSSI es: -62\n"},
        RssiCase{"stray_marker_first", "Scan: RSSI=(-62) dBm\r\n", 0, "El RSSI es: RSSI=(-62\n"},
        RssiCase{"stray_marker_then_digits", "Sx =  -71) z", -71, "El RSSI es: -71\n"},
        RssiCase{"marker_near_the_end", "show rssi\r\nRSSI", 0, "El RSSI es: \n"},
        RssiCase{"no_parenthesis", "RSSI=(-58 dBm", -58, "El RSSI es: -58 dBm\n"},
        RssiCase{"beyond_an_int", "RSSI=(-99999999999) dBm", -2147483647 - 1, "El RSSI es: -99999999999\n"},
        RssiCase{"leading_parenthesis", "RSSI=()-5)", 0, "El RSSI es: )-5\n"},
        RssiCase{"no_marker", "show rssi\r\n<4.00> ", 0, "No hemos recibido ninguna lectura del RSSI\n"},
        RssiCase{"nothing_came", "", 0, "No hemos recibido ninguna lectura del RSSI\n"},
        RssiCase{"value_longer_than_the_log_buffer", "RSSI=(" + kLongValue + ")", -6,
                 "El RSSI es: " + kLongValue + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver against the module model: reset, then the dialogue under test.
class WiflyWithModel : public WiflyDriverTest {
 protected:
  void start(std::string ssid, std::string passphrase) {
    sim::wifly::WiflyModuleConfig config;
    config.network = {std::move(ssid), std::move(passphrase)};
    module_ = std::make_unique<sim::wifly::WiflyModule>(config);
    plug(*module_);
    board_.attach_pin(0, 22, *module_);
    WiflyReset();
    WiflyUART0scanf(buffRx, 3000);
    clear_console();
  }
  std::unique_ptr<sim::wifly::WiflyModule> module_;
};

// Everything the join shows on the console for a network with this passphrase.
std::string join_console(const std::string& passphrase) {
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
  WiflyDelayMs(20);
  return console.received();
}

TEST_F(WiflyDriverTest, ThePassphraseNeverReachesTheConsoleAndItsLengthDoesNotShow) {
  const std::string short_phrase = "SHORTPW1";
  const std::string long_phrase = "A1B2C3D4E5F6G7H8J9K0LMNPQRST";
  const std::string with_short = join_console(short_phrase);
  const std::string with_long = join_console(long_phrase);
  EXPECT_THAT(with_short, Not(HasSubstr(short_phrase)));
  EXPECT_THAT(with_long, Not(HasSubstr(long_phrase)));
  EXPECT_THAT(with_short, HasSubstr("Hemos recibido 22 chars con: ********\r\nAOK\r\n<4.00>  \n"))
      << "the echo line masked whole, and the count that of the text shown";
  EXPECT_EQ(with_short, with_long) << "the same mask and count for both lengths";
}

TEST_F(WiflyWithModel, ConectSendsDollarsPassphraseAndJoinEachWithAWindow) {
  start("TestNet", "PASSPHRASE0123456789");
  std::string password = "PASSPHRASE0123456789";
  std::string red = "TestNet";
  tap_.list.clear();
  WiflyConect(password.data(), red.data());
  const auto& sent = tap_.list;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, "$$$");
  EXPECT_EQ(sent[1].bytes, "set wlan phrase PASSPHRASE0123456789\r\n");
  EXPECT_EQ(sent[2].bytes, "join TestNet\r\n");
  EXPECT_GE(sent[1].t - sent[0].end, 1000 * kMs) << "a 1000 ms window after each send";
  EXPECT_GE(sent[2].t - sent[1].end, 1000 * kMs);
  EXPECT_LT(sent[2].t - sent[1].end, 1020 * kMs) << "and nothing more than the window and the log line";
  EXPECT_TRUE(module_->associated());
  EXPECT_EQ(module_->mode(), sim::wifly::WiflyModule::Mode::kCommand);
  ASSERT_EQ(module_->commands().size(), 2u);
  EXPECT_EQ(module_->commands()[0], "set wlan phrase ********");
  EXPECT_EQ(module_->commands()[1], "join TestNet");
  const std::string log = console();
  const std::string head = "******** LOG Respuesta WiFly ******** : Hemos recibido ";
  std::size_t lines = 0;
  for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_THAT(log, HasSubstr(head + "5 chars con: CMD\r\n \n"));
  EXPECT_THAT(log, HasSubstr("Associated!"));
}

TEST_F(WiflyWithModel, AWrongPassphraseShowsOnlyInTheLog) {
  start("TestNet", "PASSPHRASE0123456789");
  std::string password = "WRONGPASSPHRASE00000";
  std::string red = "TestNet";
  EXPECT_EQ(WiflyConect(password.data(), red.data()), 0u);
  EXPECT_FALSE(module_->associated());
  EXPECT_THAT(console(), HasSubstr("Disconn from TestNet,AUTH-ERR"));
  EXPECT_THAT(console(), Not(HasSubstr("WRONGPASSPHRASE00000")));
}

TEST_F(WiflyWithModel, RssiFromTheModelAfterTheJoin) {
  start("TestNet", "PASSPHRASE0123456789");
  std::string password = "PASSPHRASE0123456789";
  std::string red = "TestNet";
  WiflyConect(password.data(), red.data());
  WiflyDelayMs(5);
  clear_console();
  EXPECT_EQ(static_cast<int>(WiflyRssi()), -45);
  WiflyDelayMs(10);
  EXPECT_EQ(console(), std::string(kRssiBanner) + "El RSSI es: -45\n");
}

TEST_F(WiflyWithModel, DiagnosticsReadTheirValuesFromTheModel) {
  start("TestNet", "PASSPHRASE0123456789");
  std::string password = "PASSPHRASE0123456789";
  std::string red = "TestNet";
  WiflyConect(password.data(), red.data());
  clear_console();
  EXPECT_EQ(WiflyIp(), 0u);
  EXPECT_EQ(WiflyCanal(), 6u);
  EXPECT_EQ(WiflyPowerTx(), 12u);
  EXPECT_EQ(WiflyChangePowerTx(7), 0u);
  EXPECT_EQ(WiflyPowerTx(), 7u);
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
  module.reply("get wlan", "get wlan\r\nERR: ?-Cmd\r\n<4.00> ");
  EXPECT_EQ(WiflyCanal(), 0u);
  WiflyDelayMs(10);
  EXPECT_EQ(console(), "\r\n********** Canal asignado **********\r\nNo hemos recibido ninguna lectura del Wifly\n");
}

}  // namespace
}  // namespace wifly_test
