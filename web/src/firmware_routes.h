// The paths the robot's firmware requests through its Wi-Fi module, and the REST
// telemetry service's two paths. No token: the module cannot send one.
#pragma once

#include "http_router.h"
#include "rover_service.h"

namespace rover::web {

inline constexpr std::int64_t min_rssi = -128;
inline constexpr std::int64_t max_rssi = 0;

void add_firmware_routes(HttpRouter& router, RoverService& service);

}  // namespace rover::web
