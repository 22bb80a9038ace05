// POSIX-socket HTTP exchange with connect and read time-outs.
#include "sim/wifly/http_exchange.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace sim::wifly {
namespace {

// Makes a whole request and answer in one call and keeps nothing between calls. http_exchange
// connects a non-blocking socket, sends the request, then gathers the answer until the server
// closes or a limit is met. Socket owns the descriptor, so each return after its creation also
// closes it. The outcome turns on the connection: returns before it leave kRefused with the reason
// in `error`, later ones give kAnswered or kTimedOut with the bytes that came.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// False covers both a time-out and a failed poll. True may also mean an error or hang-up on the
// socket, which the caller's next socket call brings out.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::string errno_text(int e) { return std::strerror(e); }

// Binds `sock` to `source` (port chosen by the system); false with the reason in `error`.
bool bind_source(int sock, int family, const std::string& source, std::string& error) {
  addrinfo hints{};
  // Taking the server's family makes a source of the other family fail here with a message, before
  // bind is tried.
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(source.c_str(), "0", &hints, &found); rc != 0) {
    error = "source address " + source + ": " + gai_strerror(rc);
    return false;
  }
  const int rc = ::bind(sock, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0) error = "source address " + source + ": " + errno_text(errno);
  return rc == 0;
}

}  // namespace

HttpResult http_exchange(const Endpoint& server, std::string_view request, const HttpTimeouts& timeouts,
                         const std::string& source) {
  // Starts as kRefused, so the early returns need to fill in only `error`.
  HttpResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    result.error = gai_strerror(rc);
    return result;
  }
  Socket sock(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
  if (!sock.valid()) {
    result.error = errno_text(errno);
    ::freeaddrinfo(found);
    return result;
  }
  if (!source.empty() && !bind_source(sock.fd(), found->ai_family, source, result.error)) {
    ::freeaddrinfo(found);
    return result;
  }
  int rc = ::connect(sock.fd(), found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0 && errno != EINPROGRESS) {
    result.error = errno_text(errno);
    return result;
  }
  // A non-blocking connect is normally still in progress here. The socket turns writable when the
  // attempt ends, well or badly, and SO_ERROR then tells which.
  if (rc != 0) {
    if (!wait_for(sock.fd(), POLLOUT, timeouts.connect)) {
      result.error = "connect timed out";
      return result;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      result.error = errno_text(so_error);
      return result;
    }
  }

  // Connected: from here on every end is an answer, complete or cut by a time-out.
  result.outcome = HttpOutcome::kAnswered;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // A time-out while sending returns with an empty answer, as reading has not begun.
    if (!wait_for(sock.fd(), POLLOUT, timeouts.read)) {
      result.outcome = HttpOutcome::kTimedOut;
      return result;
    }
    const ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return result;  // the server hung up before reading it all
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeouts.total;
  char chunk[4096];
  for (;;) {
    // The deadline stops a server that trickles: one byte every 4 s stays within the default 5 s
    // silence limit, yet the first check past 30 s ends the exchange. The size is tested before
    // waiting, so a full answer ends it without another receive.
    if (result.answer.size() >= kMaxHttpAnswer || std::chrono::steady_clock::now() >= deadline ||
        !wait_for(sock.fd(), POLLIN, timeouts.read)) {
      result.outcome = HttpOutcome::kTimedOut;
      return result;
    }
    const ssize_t n = ::recv(sock.fd(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return result;  // closed (or reset): the answer is what came
    // Cuts the last chunk to fit: with 65000 bytes held and 4096 received, 536 are kept, which
    // makes exactly 65536.
    result.answer.append(chunk, std::min(kMaxHttpAnswer - result.answer.size(), static_cast<std::size_t>(n)));
  }
}

int http_status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/")) return 0;
  const std::size_t space = answer.find(' ');
  if (space == std::string_view::npos || answer.size() < space + 4) return 0;
  int status = 0;
  const char* first = answer.data() + space + 1;
  const auto [end, ec] = std::from_chars(first, first + 3, status);
  // All three characters must be used up, so "20x" gives 0 although from_chars reads 20 without an
  // error.
  return ec == std::errc{} && end == first + 3 ? status : 0;
}

}  // namespace sim::wifly
