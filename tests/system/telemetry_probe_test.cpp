// The telemetry probe firmware from power-on against a real HTTP server on loopback: the
// Wi-Fi module model fetches the service's value through it and the probe reports the
// value plus one.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LPC17xx.h"
#include "firmware_settings.h"
#include "power_on.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "sim/wifly/wifly_module.h"
#include "telemetry_service.h"

int telemetry_probe_main(void);

namespace {

using rover::test::kMs;
using telemetry_test::TelemetryService;

// The probe on the board with the module model, its telemetry server mapped to the
// service, which serves once the board's child exists. Reports every console line.
rover::test::PowerOnResult RunProbe(TelemetryService& service, sim::Nanos duration, bool& serving) {
  rover::test::PowerOnOptions options;
  options.end_time = duration;
  options.system_control = false;  // the board maps its own
  options.trace = false;
  options.after_fork = [&] { serving = service.start(); };
  const int port = service.port();
  return rover::test::power_on(options, [port] {
    sim::Board board(sim::machine());
    std::string line;
    sim::ConsoleTerminal console([&line](std::uint8_t byte) {
      line += static_cast<char>(byte);
      if (byte == '\n') {
        rover::test::report(line);
        line.clear();
      }
    });
    sim::wifly::WiflyModuleConfig config;
    config.network = {ROVER_SETTING_WIFI_SSID, ROVER_SETTING_WPA_PASSPHRASE};
    config.servers.add(TELEMETRY_DNS_NAME, TELEMETRY_PORT, {"127.0.0.1", static_cast<std::uint16_t>(port)});
    sim::wifly::WiflyModule module(std::move(config));
    board.attach(3, console);
    board.attach(0, module);
    board.attach_pin(sim::wifly::WiflyModule::kResetPort, sim::wifly::WiflyModule::kResetPin, module);
    SystemInit();
    telemetry_probe_main();
  });
}

TEST(TelemetryProbeTest, ReportsTheFetchedValuePlusOne) {
  TelemetryService service;
  ASSERT_GT(service.port(), 0);

  bool serving = false;
  const auto r = RunProbe(service, 60'000 * kMs, serving);

  ASSERT_TRUE(serving);
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  const std::string report = "/rest/stats?nid=" OSTRAND_NID "&ip=" OSTRAND_IP "&app=qeltun&data=42";
  const std::vector<std::string> first_round{"/rest/feed", report};
  const auto targets = service.targets();
  ASSERT_GE(targets.size(), 2u) << r.describe();
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 2), first_round);
  EXPECT_NE(std::find(r.reports.begin(), r.reports.end(), "El dato recibido es: 41 \\n"), r.reports.end())
      << r.describe();
}

}  // namespace
