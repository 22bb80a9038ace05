// The network and server the firmware is built with, so that the model's network is the
// one the firmware joins unless a run says otherwise.
#include "sim/wifly/wifly_module.h"

namespace sim::wifly {

WiflyNetwork build_network() { return {ROVER_SIM_WIFI_SSID, ROVER_SIM_WIFI_PASSPHRASE}; }
std::string build_server_name() { return ROVER_SIM_SERVER_NAME; }
std::uint16_t build_server_port() { return ROVER_SIM_SERVER_PORT; }

}  // namespace sim::wifly
