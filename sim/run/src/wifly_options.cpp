// Declares and checks the Wi-Fi module model's options; a bad value is refused with a
// message that says what is expected.
#include "sim/run/wifly_options.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>

#include "sim/wifly/rssi_source.h"
#include "sim/wifly/web_server_map.h"
#include "sim/wifly/wifly_faults.h"
#include "sim/wifly/wifly_module.h"

namespace rover_sim {
namespace {

// The list is built from the model's own fault table, so a fault added there shows up in --help
// without a change here.
std::string fault_help() {
  std::string help = "Switch a device fault on (repeatable):";
  for (const auto& info : sim::wifly::wifly_faults()) {
    help += "\n  " + std::string(info.name) + ": " + std::string(info.description);
  }
  return help;
}

// 127.x.y.z or ::1: the simulator never speaks from another machine's address.
bool is_loopback_address(const std::string& text) {
  // inet_pton reads numeric addresses only and looks up no names, so "localhost" is refused here.
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

// Values are checked while the command line is parsed, and the callbacks write to settings by
// reference, so it has to live until then. Where a parser fills in an error text, that text
// becomes the message for the user.
void declare_wifly_options(CLI::App& app, RoverSimSettings& settings) {
  app.add_option_function<std::string>(
         "--web-server",
         [&settings](const std::string& value) {
           // This map serves only to test the value and is dropped afterwards. What settings keeps
           // is the text as typed, so whoever uses it has to parse it again.
           sim::wifly::WebServerMap check;
           std::string error;
           if (!check.add_option(value, sim::wifly::build_server_name(), sim::wifly::build_server_port(), &error)) {
             throw CLI::ValidationError("--web-server", error);
           }
           settings.web_servers.push_back(value);
         },
         "Where the Wi-Fi module's HTTP client connects: HOST:PORT for the web application's server (default "
         "127.0.0.1:8080), or NAME:PORT=HOST:PORT for another server name; loopback only (repeatable)")
      ->type_name("[NAME:PORT=]HOST:PORT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option_function<std::string>(
         "--module-address",
         [&settings](const std::string& value) {
           // The check comes before the assignment, so a refused address leaves module_address
           // untouched.
           if (!is_loopback_address(value)) {
             throw CLI::ValidationError("--module-address",
                                        "'" + value + "' is not a loopback address (127.x.y.z or ::1)");
           }
           settings.module_address = value;
         },
         "The Wi-Fi module's own address: its HTTP client connects from it, so that several simulated robots "
         "are told apart by a server that keys robots by source address (127.0.0.2, 127.0.0.3, ...; loopback "
         "only)")
      ->type_name("ADDRESS");
  app.add_option_function<std::string>(
         "--rssi",
         [&settings](const std::string& value) {
           std::string error;
           // The list is parsed as a whole: one bad reading refuses the option, and a good list
           // replaces the readings held before.
           const auto readings = sim::wifly::parse_rssi_list(value, &error);
           if (!readings) throw CLI::ValidationError("--rssi", error);
           settings.rssi_readings = *readings;
         },
         "The Wi-Fi module's RSSI readings in dBm, in order, then the last one again (for example -62,-55,-48)")
      ->type_name("LIST");
  // Any name is accepted without a check, since a network other than the firmware's is a
  // legitimate way to make the join fail.
  app.add_option("--wifi-ssid", settings.wifi_ssid,
                 "The wireless network the Wi-Fi module model offers (default: the one the firmware is built "
                 "for; another name makes its join fail)")
      ->type_name("SSID");
  // A vector: with a single string CLI11 hands the function one of the values only.
  app.add_option_function<std::vector<std::string>>(
         "--fault",
         [&settings](const std::vector<std::string>& values) {
           // Names are stored one by one as they pass. An unknown one throws, so names before it
           // may already be in settings when the parse fails.
           for (const std::string& value : values) {
             if (!sim::wifly::parse_wifly_fault(value)) {
               throw CLI::ValidationError("--fault", "'" + value + "' is not a known fault");
             }
             settings.faults.push_back(value);
           }
         },
         fault_help())
      ->type_name("NAME")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace rover_sim
