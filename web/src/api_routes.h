// The operator's JSON API and the live event stream behind the operator page.
#pragma once

#include <chrono>
#include <string>

#include "event_hub.h"
#include "http_router.h"
#include "rover_service.h"

namespace rover::web {

struct ApiSettings {
  std::string token;             // empty: writes need no token
  std::size_t max_streams = 64;  // open event streams at most; each holds a connection, no thread
  std::chrono::milliseconds stream_ping{15000};
};

void add_api_routes(HttpRouter& router, RoverService& service, EventHub& hub, ApiSettings settings);

// True when `header` is "Bearer <token>"; compares in constant time.
bool bearer_matches(const std::string& header, const std::string& token);

}  // namespace rover::web
