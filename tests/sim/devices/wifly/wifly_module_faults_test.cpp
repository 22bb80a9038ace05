// The module model's fault switches, each showing the misbehaviour it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wifly_module_fixture.h"

namespace sim::wifly::testing {
namespace {

using ::testing::HasSubstr;

class WiflyFaultTest : public WiflyModuleTest {
 protected:
  // The fault goes into the configuration before the module is built, so booting and the answer to
  // $$$ already happen under it.
  void make_with(WiflyFault fault) {
    auto config = test_config();
    config.faults.insert(fault);
    make(config);
    power_up();
    enter_command_mode();
  }
};

TEST_F(WiflyFaultTest, SilentModuleSendsNothingAtAll) {
  make_with(WiflyFault::kSilent);
  command("show rssi");
  // Looks at the whole recording, so boot output, the answer to $$$ and the echo must all be
  // absent too.
  EXPECT_TRUE(line_.bytes().empty());
}

TEST_F(WiflyFaultTest, LateAnswerMissesTheWindowAndArrivesAfter) {
  make_with(WiflyFault::kLateAnswer);
  // Lets the delayed CMD land first; otherwise it would fall inside the window checked next.
  run_for(1000 * kMs);  // the late CMD
  EXPECT_EQ(command("show rssi"), "show rssi\r\n") << "only the echo is in time";
  run_for(1000 * kMs);
  EXPECT_THAT(line_.text(), HasSubstr("RSSI=(-45) dBm\r\n<4.00> "));
}

TEST_F(WiflyFaultTest, LongAnswerIsLongerThanTheFirmwaresBuffer) {
  make_with(WiflyFault::kLongAnswer);
  // A byte takes 1.0368 ms on this line, so the default 1000 ms carries at most 964 of them; the
  // doubled window leaves room for the long answer.
  const std::string out = command("show rssi", 2000 * kMs);
  EXPECT_GT(out.size(), 320u);
  EXPECT_THAT(out, HasSubstr("RSSI=(-45) dBm\r\n"));
}

TEST_F(WiflyFaultTest, GarbageChangesTheAnswerButNotItsReplyLines) {
  make_with(WiflyFault::kGarbage);
  const std::string out = command("set ip proto 18");
  EXPECT_NE(out, "set ip proto 18\r\nAOK\r\n<4.00> ");
  // The clean exchange is 29 bytes, so a longer one shows that bytes were added, not just altered.
  EXPECT_GT(out.size(), std::string("set ip proto 18\r\nAOK\r\n<4.00> ").size());
}

TEST_F(WiflyFaultTest, LineErrorsMarkSomeBytesWithFramingErrors) {
  make_with(WiflyFault::kLineErrors);
  // One answer may escape the fault, so the command is repeated to give it several chances.
  for (int i = 0; i < 12; ++i) command("show rssi");
  const auto errors = std::count_if(line_.bytes().begin(), line_.bytes().end(), [](const auto& b) { return b.framing_error; });
  EXPECT_GT(errors, 0);
  EXPECT_LT(errors, 12) << "only some answers are hit";
}

TEST_F(WiflyFaultTest, SameSeedGivesTheSameGarbage) {
  // Each call builds its own machine, line and module from the same seed, so nothing carries over
  // from the first run to the second.
  const auto run = [] {
    MachineScope fresh;
    fresh.get().seed(42);
    RecordingLine line;
    auto config = test_config();
    config.faults.insert(WiflyFault::kGarbage);
    WiflyModule module(config);
    module.attach(line);
    module.on_pin_level(0, 22, true);
    fresh.get().run_until(500 * kMs);
    for (const char c : std::string("$$$")) {
      // Spaces the dollars one character time apart, as the fixture's type() does.
      fresh.get().run_until(fresh.get().now() + line.char_time());
      module.on_byte_from_chip(static_cast<std::uint8_t>(c));
    }
    fresh.get().run_until(fresh.get().now() + 1000 * kMs);
    return line.text();
  };
  EXPECT_EQ(run(), run());
}

TEST(WiflyFaultNames, EveryFaultHasANameThatParsesBack) {
  for (const auto& info : wifly_faults()) {
    EXPECT_EQ(parse_wifly_fault(info.name), info.fault) << info.name;
    EXPECT_EQ(wifly_fault_name(info.fault), info.name);
    EXPECT_FALSE(info.description.empty());
  }
  EXPECT_EQ(parse_wifly_fault("no-such-fault"), std::nullopt);
  // Pins the table's size: adding or removing a fault means changing this number as well.
  EXPECT_EQ(wifly_faults().size(), 9u);
}

}  // namespace
}  // namespace sim::wifly::testing
