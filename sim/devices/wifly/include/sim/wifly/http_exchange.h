// One real HTTP exchange over TCP on the loopback interface, as the module model's HTTP
// client makes it: connect, send the request, read the raw answer until the server closes.
// It blocks the calling thread (virtual time stands still meanwhile), bounded by time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "sim/wifly/web_server_map.h"

namespace sim::wifly {

struct HttpTimeouts {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds read{5000};    // longest silence while waiting for the answer
  std::chrono::milliseconds total{30000};  // longest whole exchange, however the server trickles
};

enum class HttpOutcome {
  kAnswered,  // the server closed the connection after its answer
  kTimedOut,  // cut short (silence, the whole time-out, or the size limit); `answer` holds what came
  kRefused,   // no connection: refused, unreachable or timed out
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::kRefused;
  std::string answer;  // raw bytes: status line, headers, body
  std::string error;   // why there was no connection, for the log
};

// The longest answer kept; the exchange ends there.
inline constexpr std::size_t kMaxHttpAnswer = 64 * 1024;

// `source`: the loopback address the connection leaves from, as a module's own address
// (several simulated robots, one address each); empty: the system's choice.
HttpResult http_exchange(const Endpoint& server, std::string_view request, const HttpTimeouts& timeouts,
                         const std::string& source = {});

// The status code of a raw answer's status line ("HTTP/1.1 200 OK" gives 200), 0 if none.
int http_status_of(std::string_view answer);

}  // namespace sim::wifly
