// The network and server the firmware is built with, so that the model's network is the
// one the firmware joins unless a run says otherwise.
#include "firmware_settings.h"
#include "sim/wifly/wifly_module.h"

namespace sim::wifly {

WiflyNetwork build_network() { return {ROVER_SETTING_WIFI_SSID, ROVER_SETTING_WPA_PASSPHRASE}; }
std::string build_server_name() { return ROVER_SETTING_SERVER_DNS_NAME; }
// The web application's port as the firmware's start-up passes it to the module.
std::uint16_t build_server_port() { return 80; }

}  // namespace sim::wifly
