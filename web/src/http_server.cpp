// Connection handling on top of cpp-httplib's request processing.
#include "http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "connection_stream.h"

namespace rover::web {

namespace {
// Thousands of robots open a connection per request; the library's backlog of 5 would
// drop bursts of them into TCP's one-second retransmission.
constexpr int accept_backlog = 4096;
constexpr std::size_t max_requests_per_connection = 100;
}  // namespace

HttpServer::HttpServer() {
  set_tcp_nodelay(true);
  set_keep_alive_max_count(max_requests_per_connection);
}

int HttpServer::bind_and_listen(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  ::listen(svr_sock_, accept_backlog);  // widens the backlog of the socket already listening
  return bound;
}

bool HttpServer::wait_next_request(const ConnectionStream& stream) const {
  // In short slices, so that an idle keep-alive connection does not hold up a stop.
  constexpr std::chrono::milliseconds slice{100};
  for (auto waited = std::chrono::milliseconds{0}; waited < keep_alive_timeout_; waited += slice) {
    if (svr_sock_ == INVALID_SOCKET) return false;
    if (stream.wait_readable(slice)) return true;
  }
  return false;
}

bool HttpServer::process_and_close_socket(int sock) {
  ConnectionStream stream{sock, read_timeout_, write_timeout_};
  bool ok = false;
  if (stream.prime_first_request()) {
    std::size_t left = max_requests_per_connection;
    bool connection_closed = false;
    while (left > 0 && !connection_closed) {
      bool last = left == 1 || stream.first_request_is_http10() || svr_sock_ == INVALID_SOCKET;
      ok = process_request(stream, last, connection_closed, nullptr);
      if (!ok || last || svr_sock_ == INVALID_SOCKET) break;
      --left;
      if (!wait_next_request(stream)) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace rover::web
