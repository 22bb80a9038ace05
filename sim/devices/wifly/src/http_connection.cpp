// POSIX-socket connection with time-outs, woken by a stop request.
#include "sim/wifly/http_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "sim/core/stop_request.h"

namespace sim::wifly {
namespace {

// Connects, sends a request and hands the answer over in portions the caller sizes. The
// constructor does the set-up and the sending before it returns; read() then takes bytes as there
// is room for them. The socket is non-blocking, so the waiting happens in wait_for, which polls it
// together with the stop descriptor. fd_ carries the state: it is -1 after a failed set-up, and
// read() then reports kClosed. deadline_ is fixed as construction begins, so connecting and
// sending use up part of the total that read() checks.
enum class Wait { kReady, kTimedOut, kStopped };

// An error or hang-up also counts as ready, so the caller learns the real outcome from its next
// socket call. When the stop descriptor alone wakes the poll, the loop goes round and the check at
// its top ends the wait.
Wait wait_for(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (stop_requested()) return Wait::kStopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return Wait::kTimedOut;
    pollfd p[2] = {{fd, events, 0}, {stop_wake_fd(), POLLIN, 0}};
    // The cast drops fractions, so 0.4 ms left reads as 0; the added one polls for 1 ms instead of
    // spinning on zero time-outs.
    const int n = ::poll(p, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::kTimedOut;
    if (p[0].revents != 0) return Wait::kReady;
  }
}

std::string errno_text(int e) { return std::strerror(e); }

// Binds `sock` to `source` (port chosen by the system); false with the reason in `error`.
bool bind_source(int sock, int family, const std::string& source, std::string& error) {
  addrinfo hints{};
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

HttpConnection::HttpConnection(const Endpoint& server, std::string_view request, const HttpTimeouts& timeouts,
                               const std::string& source)
    : timeouts_(timeouts), deadline_(std::chrono::steady_clock::now() + timeouts.total) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error_ = gai_strerror(rc);
    return;
  }
  fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd_ < 0) {
    error_ = errno_text(errno);
    ::freeaddrinfo(found);
    return;
  }
  // Set before connecting, so that the window the server sees is small from the start.
  const int receive_buffer = kSocketReceiveBuffer;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (std::string why; !source.empty() && !bind_source(fd_, found->ai_family, source, why)) {
    ::freeaddrinfo(found);
    fail(why);
    return;
  }
  const int rc = ::connect(fd_, found->ai_addr, found->ai_addrlen);
  // Kept at once, since freeing the address list may change errno.
  const int connect_error = errno;
  ::freeaddrinfo(found);
  if (rc != 0 && connect_error != EINPROGRESS) {
    fail(errno_text(connect_error));
    return;
  }
  if (rc != 0) {
    const Wait w = wait_for(fd_, POLLOUT, std::chrono::steady_clock::now() + timeouts.connect);
    if (w == Wait::kStopped) {
      fail("stopped");
      return;
    }
    if (w == Wait::kTimedOut) {
      fail("connect timed out");
      return;
    }
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      fail(errno_text(so_error));
      return;
    }
  }
  // Connected: a request the server does not take is its loss, seen as its answer's end.
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, so `sent` advances by what was taken. A stop or
    // time-out here leaves the connection valid, and the caller meets the outcome in read().
    if (wait_for(fd_, POLLOUT, std::chrono::steady_clock::now() + timeouts.read) != Wait::kReady) break;
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::fail(std::string why) {
  error_ = std::move(why);
  if (fd_ >= 0) ::close(fd_);
  // Makes valid() false and keeps the destructor from closing the same number twice.
  fd_ = -1;
}

// Bytes are appended before the end is known, so `out` counts whatever is returned: with room for
// 1460 and a server that sends 1000 bytes and closes, a waiting call appends 1000 and returns
// kClosed.
HttpConnection::Read HttpConnection::read(std::size_t room, bool wait, std::string& out) {
  if (fd_ < 0) return Read::kClosed;
  char chunk[4096];
  std::size_t got = 0;
  while (got < room) {
    if (std::chrono::steady_clock::now() >= deadline_) return Read::kTimedOut;
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, room - got), 0);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      received_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Read::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::kClosed;  // reset: the answer is what came
    if (!wait) return Read::kData;
    // Each wait gets a fresh silence time-out, capped by the deadline: with the defaults, silence
    // that begins 20 s in ends at 30 s, not 35.
    const auto until = std::min(deadline_, std::chrono::steady_clock::now() + timeouts_.read);
    const Wait w = wait_for(fd_, POLLIN, until);
    if (w == Wait::kStopped) return Read::kStopped;
    if (w == Wait::kTimedOut) return Read::kTimedOut;
  }
  return Read::kData;
}

int http_status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/")) return 0;
  const std::size_t space = answer.find(' ');
  // In "HTTP/1.1 200" the space is at 8, so 12 characters are the least that hold three digits.
  if (space == std::string_view::npos || answer.size() < space + 4) return 0;
  int status = 0;
  const char* first = answer.data() + space + 1;
  const auto [end, ec] = std::from_chars(first, first + 3, status);
  return ec == std::errc{} && end == first + 3 ? status : 0;
}

}  // namespace sim::wifly
