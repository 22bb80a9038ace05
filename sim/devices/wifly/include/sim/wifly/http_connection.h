// One TCP connection of the module model's HTTP client to a server on the loopback
// interface: connect, send the request, then read the answer a little at a time. The
// module reads only as much as its own buffer has room for, and the socket's receive
// buffer is kept small, so a server that sends more than that waits, as it would on the
// module's TCP window. Every wait is bounded by a time-out and ends at once when the run
// is asked to stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "sim/wifly/web_server_map.h"

namespace sim::wifly {

struct HttpTimeouts {
  std::chrono::milliseconds connect{2000};
  // Longest silence while a read waits for the answer: past a server that answers after
  // 12 s, since virtual time stands still while the module waits at full speed.
  std::chrono::milliseconds read{15000};
  std::chrono::milliseconds total{30000};  // longest whole connection, however the server trickles
};

class HttpConnection {
 public:
  enum class Read {
    kData,      // bytes came (or, for a read that does not wait, nothing yet)
    kClosed,    // the server closed the connection (or reset it): the answer is complete
    kTimedOut,  // silence for the read time-out, or the whole connection's time-out
    kStopped,   // the run was asked to stop
  };

  // Connects and sends the request; on failure valid() is false and error() says why
  // (refused, unreachable, timed out).
  // `source`: the loopback address the connection leaves from, as a module's own address
  // (several simulated robots, one address each); empty: the system's choice.
  HttpConnection(const Endpoint& server, std::string_view request, const HttpTimeouts& timeouts,
                 const std::string& source = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool valid() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // Appends to `out` up to `room` bytes. `wait`: until `room` bytes came or the answer
  // ended (virtual time stands still meanwhile); otherwise only what has arrived.
  Read read(std::size_t room, bool wait, std::string& out);
  std::size_t received() const { return received_; }

  // The socket's receive buffer asked for: the kernel doubles it and keeps a minimum.
  static constexpr int kSocketReceiveBuffer = 1460;

 private:
  void fail(std::string why);

  int fd_ = -1;
  HttpTimeouts timeouts_;
  std::chrono::steady_clock::time_point deadline_;
  std::string error_;
  std::size_t received_ = 0;
};

// The status code of a raw answer's status line ("HTTP/1.1 200 OK" gives 200), 0 if none.
int http_status_of(std::string_view answer);

}  // namespace sim::wifly
