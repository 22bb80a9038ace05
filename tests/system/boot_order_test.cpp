// main's start-up in its order, read off the trace of a whole power-on with the Wi-Fi
// module model on its line: each step leaves a mark (a port opened at its rate, the
// module's reset pulse, its commands) and the marks must come in the sequence's order,
// the scheduler last, with "Status" the first task to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "LPC17xx.h"
#include "power_on.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "sim/wifly/wifly_module.h"

int rover_firmware_main(void);

namespace {

using rover::test::kMs;
using rover::test::TraceRecord;

struct Marks {
  std::vector<TraceRecord> trace;
  // Time of the first record of kind `ev` whose fields contain `part`; -1 if none.
  long long first(const std::string& ev, const std::string& part) const {
    for (const auto& r : trace)
      if (r.ev == ev && r.fields.find(part) != std::string::npos) return static_cast<long long>(r.t);
    return -1;
  }
  // Time at which the bytes of `text` have all been sent on port 0.
  long long sent_on_port0(const std::string& text) const {
    std::string line;
    for (const auto& r : trace) {
      if (r.ev != "uart" || r.fields.find("\"port\":0,\"dir\":\"tx\"") == std::string::npos) continue;
      line += static_cast<char>(std::stoi(r.fields.substr(r.fields.rfind(':') + 1)));
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
        return static_cast<long long>(r.t);
    }
    return -1;
  }
};

TEST(BootOrder, MainRunsItsStepsInTheirOrderAndTheSchedulerStartsWithStatus) {
  auto r = rover::test::power_on(
      rover::test::ends_at(30'000 * kMs).without_system_control().only_events({"uart_config", "uart", "gpio", "task"}),
      [] {
        sim::Board board(sim::machine());
        sim::ConsoleTerminal console;
        sim::wifly::WiflyModule module{sim::wifly::WiflyModuleConfig{}};
        board.attach(3, console);
        board.attach(0, module);
        board.attach_pin(sim::wifly::WiflyModule::kResetPort, sim::wifly::WiflyModule::kResetPin, module);
        SystemInit();
        rover_firmware_main();
      });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  const Marks m{r.trace};

  const long long console_open = m.first("uart_config", "\"port\":3");
  const long long first_print = m.first("uart", "\"port\":3,\"dir\":\"tx\"");
  const long long module_port_open = m.first("uart_config", "\"port\":0");
  const long long reset_pulse = m.first("gpio", "\"pin\":22");
  const long long motor_port_open = m.first("uart_config", "\"port\":1");
  const long long join_begins = m.sent_on_port0("$$$");
  const long long join_sent = m.sent_on_port0("join ");
  const long long http_set_up = m.sent_on_port0("set option format 1\r\n");
  const long long first_task = m.first("task", "\"state\":\"running\"");

  // PrintInit, then WiflyInit (its port, after a 3 s wait its two lines, the reset),
  // MotorInit, WiflyConect, TelvoraConfig, and only then the tasks.
  const std::vector<std::pair<const char*, long long>> order = {
      {"console port opened", console_open},   {"module port opened", module_port_open},
      {"first console print", first_print},    {"module reset", reset_pulse},
      {"motor port opened", motor_port_open},  {"$$$ of the join", join_begins},
      {"join command", join_sent},             {"last HTTP setting", http_set_up},
      {"first task runs", first_task}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_GE(order[i].second, 0) << order[i].first << " never happened";
    if (i > 0) {
      EXPECT_LE(order[i - 1].second, order[i].second) << order[i - 1].first << " after " << order[i].first;
    }
  }
  // Console 115200 (divisor 13), module 9600 (162), motor board 115200 (13).
  EXPECT_NE(std::find_if(r.trace.begin(), r.trace.end(),
                         [](const TraceRecord& t) { return t.ev == "uart_config" && t.fields.find("\"port\":0,\"divisor\":162") == 0; }),
            r.trace.end());
  const auto running = std::find_if(r.trace.begin(), r.trace.end(), [](const TraceRecord& t) {
    return t.ev == "task" && t.fields.find("\"state\":\"running\"") != std::string::npos;
  });
  ASSERT_NE(running, r.trace.end());
  EXPECT_NE(running->fields.find("\"name\":\"Status\""), std::string::npos) << running->fields;
}

}  // namespace
