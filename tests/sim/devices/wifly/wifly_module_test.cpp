// The Wi-Fi module model as the firmware meets it: start-up after the reset line rises,
// "$$$" and its guard time, echo, replies and prompt, join, RSSI and diagnostics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/report_targets.h"
#include "sim/wifly/rssi_source.h"
#include "wifly_module_fixture.h"

namespace sim::wifly::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Start-up hangs on the rising edge and not on the module's creation, so the two seconds before
// the first pin change must stay silent.
TEST_F(WiflyModuleTest, StartUpTextComesOnlyAfterTheResetLineRises) {
  make();
  run_for(2000 * kMs);
  EXPECT_EQ(line_.text(), "") << "a module never released from reset says nothing";
  // The line has to be low first; raising it a millisecond later gives the model a real edge.
  module_->on_pin_level(0, 22, false);
  run_for(1 * kMs);
  const Nanos rise = machine().now();
  module_->on_pin_level(0, 22, true);
  // 140 ms ends just short of the boot time. The 300 ms after it leave room for the rest of the
  // boot and for the text to go out over the serial line.
  run_for(140 * kMs);
  EXPECT_EQ(line_.text(), "") << "boot takes about 150 ms";
  run_for(300 * kMs);
  const std::string text = line_.text();
  EXPECT_THAT(text, StartsWith("wifly-GSX Ver 4.00"));
  EXPECT_THAT(text, HasSubstr("\r\nMAC Addr="));
  EXPECT_THAT(text, EndsWith("*READY*\r\n"));
  // Each byte carries its arrival time, so this checks the first character itself and not merely
  // the 140 ms sample above.
  EXPECT_GE(line_.bytes().front().arrives, rise + WiflyModule::kBootTime);
  EXPECT_EQ(module_->mode(), WiflyModule::Mode::kData);
}

// Reset is port 0, pin 22. One call has the right port with another pin, the other the right pin
// on another port, so matching on half the pair would fail here. 500 ms is well past the boot
// time, long enough for a wrong start to show.
TEST_F(WiflyModuleTest, OtherPinsDoNotResetTheModule) {
  make();
  module_->on_pin_level(0, 21, true);
  module_->on_pin_level(2, 22, true);
  run_for(500 * kMs);
  EXPECT_EQ(line_.text(), "");
}

struct GuardCase {
  const char* name;
  Nanos silence_before;
  const char* typed;       // "$$$" and whatever follows it at once
  // The wait after the last character, before the output and the mode are looked at.
  Nanos then_wait;
  bool enters_command_mode;
  Nanos gap = 0;  // between the typed characters; 0: back to back
};

class WiflyGuardTest : public WiflyModuleTest, public ::testing::WithParamInterface<GuardCase> {};

// The test checks the output and the mode separately, so a module that prints CMD without changing
// mode, or changes mode silently, fails.
TEST_P(WiflyGuardTest, DollarsNeedTheGuardTimeOnBothSides) {
  const GuardCase& c = GetParam();
  make();
  power_up();
  type("x");  // a data byte, then the silence under test
  run_for(c.silence_before);
  // Taken after the silence, so the output examined below belongs to the dollars alone. Data mode
  // has no echo, which is why the expected text can be exactly "CMD".
  const Nanos from = machine().now();
  for (const char* p = c.typed; *p != '\0'; ++p) {
    // The gap comes before every character but the first; otherwise it would lengthen the silence
    // under test.
    if (p != c.typed) run_for(c.gap);
    type(std::string_view(p, 1));
  }
  run_for(c.then_wait);
  const std::string out = line_.text_between(from, machine().now());
  EXPECT_EQ(out == "CMD\r\n", c.enters_command_mode) << out;
  EXPECT_EQ(module_->mode() == WiflyModule::Mode::kCommand, c.enters_command_mode);
}

// The row named exactly_250ms_before waits slightly less than 250 ms after the "x" and must still
// pass. Waiting 200 ms afterwards is too short for CMD to appear. Between the dollars, 100 ms is
// tolerated but 260 ms breaks the sequence, so each row with a gap needs its own answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, WiflyGuardTest,
    ::testing::Values(GuardCase{"silence_both_sides", 300 * kMs, "$$$", 600 * kMs, true},
                      GuardCase{"exactly_250ms_before", 250 * kMs - 1'036'800, "$$$", 600 * kMs, true},
                      GuardCase{"too_little_silence_before", 100 * kMs, "$$$", 600 * kMs, false},
                      GuardCase{"byte_right_after", 300 * kMs, "$$$a", 600 * kMs, false},
                      GuardCase{"four_dollars", 300 * kMs, "$$$$", 600 * kMs, false},
                      GuardCase{"not_yet_after_200ms", 300 * kMs, "$$$", 200 * kMs, false},
                      GuardCase{"quickly_one_after_another", 300 * kMs, "$$$", 600 * kMs, true, 100 * kMs},
                      GuardCase{"too_far_apart", 300 * kMs, "$$$", 600 * kMs, false, 260 * kMs}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Accepted and refused commands both end in the prompt, while exit ends without one because it
// leaves command mode.
TEST_F(WiflyModuleTest, CommandModeEchoesAndAnswersWithAokAndPrompt) {
  make();
  power_up();
  enter_command_mode();
  EXPECT_EQ(command("set ip proto 18"), "set ip proto 18\r\nAOK\r\n<4.00> ");
  EXPECT_EQ(command("bogus thing"), "bogus thing\r\nERR: ?-Cmd\r\n<4.00> ");
  EXPECT_EQ(command("set ip remote eighty"), "set ip remote eighty\r\nERR: Bad Args\r\n<4.00> ");
  EXPECT_EQ(command("exit"), "exit\r\nEXIT\r\n");
  EXPECT_EQ(module_->mode(), WiflyModule::Mode::kData);
  // The same text that was answered with AOK at the start now counts as data.
  EXPECT_EQ(command("set ip proto 18"), "") << "no echo and no answer in data mode";
}

TEST_F(WiflyModuleTest, EveryFirmwareSettingIsAccepted) {
  make();
  power_up();
  enter_command_mode();
  // The element type is spelled out because the list mixes literals with a concatenated
  // std::string, from which no common type could be deduced.
  for (const std::string& setting : std::initializer_list<std::string>{
           "set wlan phrase PASSPHRASE0123456789", "set ip proto 18", "set dns name rover-web.local", "set ip host 0",
           "set ip remote 80", "set option format 1", "set com remote GET$" + protocol::rssi_report_target(-62),
           "set wlan tx 0", "set wlan tx 12"}) {
    EXPECT_THAT(command(setting), EndsWith("\r\nAOK\r\n<4.00> ")) << setting;
  }
  // 12 is accepted in the list above and 13 is refused, which fixes the upper end of the transmit
  // power range.
  EXPECT_THAT(command("set wlan tx 13"), HasSubstr("ERR: Bad Args"));
}

// The same command is given before and after "set ip proto 18". Just the later value has its "$"
// turned into a blank, so the protocol has to be set before the remote string.
TEST_F(WiflyModuleTest, RemoteStringReadsDollarAsBlankInTheHttpClientMode) {
  make();
  power_up();
  enter_command_mode();
  command("set com remote GET$/a");
  EXPECT_EQ(module_->remote_string(), "GET$/a") << "TCP mode keeps the '$'";
  command("set ip proto 18");
  command("set com remote GET$" + protocol::status_report_target(4));
  EXPECT_EQ(module_->remote_string(), "GET " + protocol::status_report_target(4));
  // With "GET$/" in front, the value is 105 characters long, and it must be taken whole by the
  // command line as well as by the setting.
  const std::string longest(100, 'p');
  EXPECT_THAT(command("set com remote GET$/" + longest), HasSubstr("AOK")) << "paths over 64 characters fit";
}

struct JoinCase {
  const char* name;
  const char* phrase;
  const char* ssid;
  const char* expect;
  bool associated;
};

class WiflyJoinTest : public WiflyModuleTest, public ::testing::WithParamInterface<JoinCase> {};

// The passphrase must be set before the join, since the join is what puts it to the test. A failed
// join still echoes the command and names the network before it gives the reason.
TEST_P(WiflyJoinTest, JoinSucceedsOnlyWithTheConfiguredNetwork) {
  const JoinCase& c = GetParam();
  make();
  power_up();
  enter_command_mode();
  command(std::string("set wlan phrase ") + c.phrase);
  const std::string out = command(std::string("join ") + c.ssid);
  EXPECT_THAT(out, StartsWith(std::string("join ") + c.ssid + "\r\nAuto-Assoc " + c.ssid));
  EXPECT_THAT(out, HasSubstr(c.expect));
  EXPECT_EQ(module_->associated(), c.associated);
  EXPECT_EQ(module_->mode(), WiflyModule::Mode::kCommand) << "join stays in command mode";
}

// Each failing row changes one thing from the matching row: the phrase or the network name. The
// right passphrase doesn't help with an unknown name, and the two failures have different texts.
INSTANTIATE_TEST_SUITE_P(Cases, WiflyJoinTest,
                         ::testing::Values(JoinCase{"matching", "PASSPHRASE0123456789", "TestNet",
                                                    "Associated!\r\nDHCP: Start\r\nDHCP in", true},
                                           JoinCase{"wrong_passphrase", "WRONGPASSPHRASE00000", "TestNet",
                                                    "Disconn from TestNet,AUTH-ERR", false},
                                           JoinCase{"unknown_network", "PASSPHRASE0123456789", "OtherNet",
                                                    "chan=0 mode=NONE FAILED", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The text is what arrived by the time command() returned, so ending in the "Listen on" line shows
// that the whole DHCP report came within that wait.
TEST_F(WiflyModuleTest, AJoinDeliversItsDhcpLinesWithinTheFirmwaresWindow) {
  make();
  power_up();
  enter_command_mode();
  command("set wlan phrase PASSPHRASE0123456789");
  const std::string out = command("join TestNet");
  EXPECT_THAT(out, HasSubstr("IP=192.168.1.23:2000\r\n"));
  EXPECT_THAT(out, EndsWith("Listen on 2000\r\n"));
}

// Five questions to a list of three: each show rssi takes one reading, and from the fourth on -48
// is repeated.
TEST_F(WiflyModuleTest, ShowRssiAnswersTheScriptedReadingsThenRepeatsTheLast) {
  ScriptedRssi readings({-62, -55, -48});
  make(test_config(), &readings);
  power_up();
  enter_command_mode();
  for (const int expected : {-62, -55, -48, -48, -48}) {
    EXPECT_EQ(command("show rssi"), "show rssi\r\nRSSI=(" + std::to_string(expected) + ") dBm\r\n<4.00> ");
  }
}

TEST_F(WiflyModuleTest, ShowRssiGivesAFixedGoodReadingWithoutAWorld) {
  make();
  power_up();
  enter_command_mode();
  EXPECT_EQ(command("show rssi"), "show rssi\r\nRSSI=(-45) dBm\r\n<4.00> ");
  // The source can be exchanged while the module runs, and the next command already uses it; no
  // new reset or join is needed.
  FixedRssi world(-71);
  module_->set_rssi_source(&world);
  EXPECT_THAT(command("show rssi"), HasSubstr("RSSI=(-71) dBm"));
}

// The join and the power setting come first because the answers report their results: the network,
// the channel and TxPower=7. The passphrase is shown as asterisks.
TEST_F(WiflyModuleTest, DiagnosticsAnswerInTheFormsTheDriverParses) {
  make();
  power_up();
  enter_command_mode();
  command("set wlan phrase PASSPHRASE0123456789");
  command("join TestNet");
  command("set wlan tx 7");
  EXPECT_THAT(command("get ip"), HasSubstr("\r\nIF=UP\r\nDHCP=ON\r\nIP=192.168.1.23:2000\r\nNM="));
  const std::string wlan = command("get wlan");
  EXPECT_THAT(wlan, HasSubstr("SSID=TestNet\r\nChan=6\r\n"));
  EXPECT_THAT(wlan, HasSubstr("Passphrase=********\r\nTxPower=7\r\n"));
  EXPECT_THAT(wlan, Not(HasSubstr("PASSPHRASE0123456789")));
  // Skips the nine characters of "\r\nUpTime=" and reads the digits after them. A missing line
  // gives -1, which fails the check for at least 5 below.
  const auto uptime = [this] {
    const std::string out = command("show time");
    const std::size_t at = out.find("\r\nUpTime=");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 9));
  };
  const int first = uptime();
  run_for(5000 * kMs);
  EXPECT_GE(first, 5);
  // The tolerance of 1 covers the rounding to whole seconds.
  EXPECT_NEAR(uptime(), first + 6, 1) << "seconds since power-up: 5 s of waiting and a 1 s window";
  // The prompt comes before the ping's reply, so a reader that stops at the first prompt would
  // miss the "64 bytes" line.
  EXPECT_THAT(command("ping 192.168.1.1"), HasSubstr("Ping try 1\r\n<4.00> 64 bytes from 192.168.1.1"));
}

TEST_F(WiflyModuleTest, TheCommandLogNeverHoldsThePassphrase) {
  make();
  power_up();
  enter_command_mode();
  command("set wlan phrase PASSPHRASE0123456789");
  command("join TestNet");
  // Entering command mode leaves no entry, so the passphrase command is at index 0 and the join at
  // index 1.
  ASSERT_EQ(module_->commands().size(), 2u);
  // The mask has eight asterisks for a phrase of 20 characters, so it doesn't give away the length
  // either.
  EXPECT_EQ(module_->commands()[0], "set wlan phrase ********");
}

// After an attempt that failed, or any other byte, a guarded "$$$" counts afresh.
struct RetryCase {
  const char* name;
  const char* failed;  // typed back to back, after silence
};

class WiflyGuardRetryTest : public WiflyModuleTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(WiflyGuardRetryTest, AGuardedDollarSequenceAfterAFailedOneEntersCommandMode) {
  make();
  power_up();
  run_for(300 * kMs);
  type(GetParam().failed);
  // This wait does two jobs: it lets the first attempt run its course, and it is the silence
  // needed before the second.
  run_for(600 * kMs);
  ASSERT_EQ(module_->mode(), WiflyModule::Mode::kData) << "the first attempt must fail";
  const Nanos from = machine().now();
  type("$$$");
  run_for(600 * kMs);
  EXPECT_EQ(line_.text_between(from, machine().now()), "CMD\r\n");
}

// The dollars fail here for different reasons: too many of them, a byte inside the guard time
// after them, or no silence before them.
INSTANTIATE_TEST_SUITE_P(Cases, WiflyGuardRetryTest,
                         ::testing::Values(RetryCase{"four_dollars", "$$$$"}, RetryCase{"five_dollars", "$$$$$"},
                                           RetryCase{"a_byte_after", "$$$x"}, RetryCase{"a_byte_before", "x$$$"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(WiflyModuleTest, TheLenientFaultAnswersGuardedDollarsInCommandModeAndClearsTheLine) {
  auto config = test_config();
  // Faults are part of the configuration, so the fault is added before make() builds the module.
  config.faults.insert(WiflyFault::kLenientDollar);
  make(config);
  power_up();
  enter_command_mode();
  // A half-typed command without its carriage return, left waiting in the command line.
  type("set ip pro");
  run_for(300 * kMs);
  const Nanos from = machine().now();
  type("$$$");
  run_for(600 * kMs);
  // The dollars are still echoed, and CMD follows once the guard time is over. The echo of the
  // half line lies before `from` and isn't counted.
  EXPECT_EQ(line_.text_between(from, machine().now()), "$$$CMD\r\n");
  EXPECT_EQ(command("show rssi"), "show rssi\r\nRSSI=(-45) dBm\r\n<4.00> ") << "the half line was dropped";
}

// The counterpart without the fault. The dollars wait in the command line, so the module then
// reads "$$$show rssi" and doesn't know it. They were echoed earlier, which is why the last answer
// shows just "show rssi".
TEST_F(WiflyModuleTest, GuardedDollarsInCommandModeJoinTheCommandLineAndTheNextCommandFails) {
  make();
  power_up();
  enter_command_mode();
  run_for(300 * kMs);
  const Nanos from = machine().now();
  type("$$$");
  run_for(600 * kMs);
  EXPECT_EQ(line_.text_between(from, machine().now()), "$$$") << "no CMD: the dollars joined the line";
  EXPECT_EQ(command("show rssi"), "show rssi\r\nERR: ?-Cmd\r\n<4.00> ");
}

TEST_F(WiflyModuleTest, AResetDropsAnswersStillPending) {
  make();
  power_up();
  enter_command_mode();
  type("show rssi\r");
  module_->on_pin_level(0, 22, false);
  // Counted after the line went low, so bytes already sent don't matter; the test is that nothing
  // is added while the module is held in reset.
  const std::size_t before = line_.bytes().size();
  run_for(1000 * kMs);
  EXPECT_EQ(line_.bytes().size(), before);
  EXPECT_EQ(module_->mode(), WiflyModule::Mode::kReset);
}

}  // namespace
}  // namespace sim::wifly::testing
