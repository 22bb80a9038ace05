// rover-web's HTTP server: Boost.Beast on Asio, a few I/O threads serving every
// connection, with limits and deadlines on each request, so that no client, slow or
// large or many, can hold it. Requests go to an HttpRouter; the Boost types stay inside
// the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http_router.h"

namespace rover::web {

struct ServerLimits {
  std::size_t request_line_bytes = 2048;
  std::size_t header_bytes = 8192;  // request line and headers together
  std::size_t header_count = 64;
  std::size_t body_bytes = 64 * 1024;
  // From the moment a connection waits for a request to its last byte read: a whole
  // request, however its bytes are spread. Also the idle time a kept-alive connection gets.
  std::chrono::milliseconds request_deadline{5000};
  // One answer, or one piece of a stream: this, and its bytes at the least rate below.
  // Whatever its size, so a peer that never reads loses its connection.
  std::chrono::milliseconds write_deadline{5000};
  std::size_t min_write_bytes_per_second = 32 * 1024;
  // Open connections at most; at the cap, and whenever descriptors run out, the one that
  // has made no progress for longest (accepted, a request read, an answer written),
  // whatever it is doing, is closed to make room.
  std::size_t max_connections = 10000;
  // The last of those places are kept for the requests `reserved_for` accepts (method,
  // path): a connection admitted into them with another request gets 503.
  std::size_t reserved_connections = 0;
  std::function<bool(std::string_view method, std::string_view path)> reserved_for;
  std::size_t requests_per_connection = 100;
};

class ServerCore;

class HttpServer {
 public:
  // `router` must outlive the server. `threads` I/O threads serve every connection.
  HttpServer(const HttpRouter& router, ServerLimits limits, int threads);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts serving in the background; returns the port (the chosen
  // one when `port` is 0), or -1 when the address cannot be bound.
  int start(const std::string& host, int port);
  // Stops accepting, closes every connection and joins the threads. Answers given
  // after this are dropped.
  void shut_down();

  std::size_t open_connections() const;

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace rover::web
