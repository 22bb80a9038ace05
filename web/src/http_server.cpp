// Connection handling on top of cpp-httplib's request processing.
#include "http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "connection_stream.h"

namespace rover::web {

namespace {
// Thousands of robots open a connection per request; the library's backlog of 5 would
// drop bursts of them into TCP's one-second retransmission.
constexpr int accept_backlog = 4096;
constexpr std::size_t max_requests_per_connection = 100;

void close_socket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}
}  // namespace

HttpServer::HttpServer(std::size_t threads)
    : pool_(threads),
      reactor_([this](int sock, std::size_t served) { on_ready(sock, served); }, read_timeout_) {
  // The library's default adds SO_REUSEPORT, which would let a second rover-web bind the
  // same port and silently take half of the robots' requests.
  set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

HttpServer::~HttpServer() { shut_down(); }

int HttpServer::start(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  int sock = svr_sock_;
  ::listen(sock, accept_backlog);  // widens the backlog of the socket already listening
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  reactor_.start(sock);
  return bound;
}

void HttpServer::shut_down() {
  reactor_.stop();
  int sock = svr_sock_.exchange(INVALID_SOCKET);  // streaming answers watch for this
  if (sock != INVALID_SOCKET) close_socket(sock);
  if (!pool_stopped_) {
    pool_stopped_ = true;
    pool_.shutdown();  // lets the workers finish what they hold, then joins them
  }
}

void HttpServer::on_ready(int sock, std::size_t served) {
  auto stream = std::make_shared<ConnectionStream>(sock, read_timeout_, write_timeout_);
  // The telemetry feed arrives whole and is answered from memory: the reactor answers it
  // itself, saving the hand-over to a worker. The robot's other requests wait for a commit
  // and go to the workers with everything else.
  if (served == 0 && stream->read_whole_head_now()) {
    std::string_view line = stream->first_line();
    if (line.starts_with("GET /rest/feed ") || line == "GET /rest/feed") return serve(*stream, served);
  }
  pool_.enqueue([this, stream, served] { serve(*stream, served); });
}

void HttpServer::serve(ConnectionStream& stream, std::size_t served) {
  int sock = stream.socket();
  if (!stream.prime_first_request()) return close_socket(sock);
  while (true) {
    ++served;
    bool last = served >= max_requests_per_connection || stream.first_request_is_http10() ||
                svr_sock_ == INVALID_SOCKET;
    bool connection_closed = false;
    bool ok = process_request(stream, last, connection_closed, nullptr);
    if (!ok || last || connection_closed || svr_sock_ == INVALID_SOCKET) return close_socket(sock);
    if (!stream.has_buffered_input()) break;  // pipelined requests are served right away
  }
  reactor_.add(sock, served, keep_alive_timeout_);
}

}  // namespace rover::web
