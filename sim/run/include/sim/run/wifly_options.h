// rover-sim's options for the Wi-Fi module model: --web-server, --rssi and --fault.
#pragma once

#include "sim/run/settings.h"

namespace rover_sim {

void declare_wifly_options(CLI::App& app, RoverSimSettings& settings);

}  // namespace rover_sim
