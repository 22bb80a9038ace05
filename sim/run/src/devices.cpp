#include "sim/run/devices.h"

#include <unistd.h>

#include <string>

#include "sim/motor_board/motor_board.h"
#include "sim/wifly/rssi_source.h"
#include "sim/wifly/wifly_module.h"
#include "sim/world/world.h"
#include "sim/world/world_rssi.h"

namespace rover_sim {

namespace {
// 127.A.B.C from the process id: no two runs at once share it, and none is 127.0.0.1.
std::string run_loopback_address() {
  const auto n = static_cast<unsigned long>(::getpid());
  return "127." + std::to_string(1 + (n / 62'500) % 250) + "." + std::to_string((n / 250) % 250) + "." +
         std::to_string(1 + n % 250);
}
}  // namespace

void attach_devices(sim::Board& board, const RoverSimSettings& settings, Devices& devices) {
  // Each device: devices.make<Model>(...), then board.attach(port, model) or
  // board.attach_pin(port, pin, model).

  // The room and the robot in it; the motor board on port 1 drives the robot.
  auto& world = devices.make<sim::World>(board.machine(), settings.room);
  auto& motor_board = devices.make<sim::MotorBoard>(board.machine(), &world);
  motor_board.set_reply(settings.motor_reply);
  board.attach(1, motor_board);
  devices.motor_board = &motor_board;

  // Wi-Fi module on port 0, its reset line on P0.22. The options were checked when parsed.
  sim::wifly::WiflyModuleConfig wifi;
  if (!settings.wifi_ssid.empty()) wifi.network.ssid = settings.wifi_ssid;
  wifi.source_address = settings.module_address;
  wifi.run_source_address = run_loopback_address();
  for (const auto& value : settings.web_servers) {
    wifi.servers.add_option(value, sim::wifly::build_server_name(), sim::wifly::build_server_port(), nullptr);
  }
  // The telemetry service the probe firmware is built for; the web application's server
  // keeps its default place unless --web-server gave one.
  if (!wifi.servers.lookup(sim::wifly::build_server_name(), sim::wifly::build_server_port())) {
    wifi.servers.add(sim::wifly::build_server_name(), sim::wifly::build_server_port(),
                     sim::wifly::WebServerMap::kDefaultEndpoint);
  }
  wifi.servers.add(TELEMETRY_DNS_NAME, TELEMETRY_PORT, settings.telemetry_server);
  for (const auto& name : settings.faults) {
    if (const auto fault = sim::wifly::parse_wifly_fault(name)) wifi.faults.insert(*fault);
  }
  // Its "show rssi" reads the world at the robot's pose, unless --rssi gives the readings.
  sim::wifly::RssiSource* rssi = &devices.make<sim::WorldRssi>(world);
  if (!settings.rssi_readings.empty()) rssi = &devices.make<sim::ScriptedWorldRssi>(world, settings.rssi_readings);
  auto& rssi_switch = devices.make<sim::RssiSwitch>(world, *rssi);
  devices.rssi = &rssi_switch;
  devices.world = &world;
  auto& module = devices.make<sim::wifly::WiflyModule>(std::move(wifi), &rssi_switch);
  board.attach(0, module);
  devices.wifly = &module;
  board.attach_pin(sim::wifly::WiflyModule::kResetPort, sim::wifly::WiflyModule::kResetPin, module);

  // Each device's crystal: the command line's figure for all, else the world file's.
  const auto& clocks = settings.room.clock_error_percent;
  board.uart(0).set_device_clock_error(settings.line_clock_error.value_or(clocks.wifly));
  board.uart(1).set_device_clock_error(settings.line_clock_error.value_or(clocks.motor_board));
  board.uart(3).set_device_clock_error(settings.line_clock_error.value_or(clocks.console));
}

}  // namespace rover_sim
