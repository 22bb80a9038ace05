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
  bool reads_need_token = false; // with a token: the API's reads and the event stream need it too
  // Open event streams at most; each holds a connection, no thread. With a token, those
  // that give it have this many places of their own, and those that do not as many
  // again, at most `streams_per_address` from one source address.
  std::size_t max_streams = 64;
  std::size_t streams_per_address = 4;
  std::chrono::milliseconds stream_ping{15000};
};

void add_api_routes(HttpRouter& router, RoverService& service, EventHub& hub, ApiSettings settings);

// True when `header` is "Bearer <token>"; compares in constant time.
// (The event stream may give the token as ?token=..., since a browser's EventSource
// cannot send a header.)
bool bearer_matches(const std::string& header, const std::string& token);

}  // namespace rover::web
