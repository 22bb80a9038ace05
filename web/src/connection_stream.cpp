// Socket stream with read-ahead of the first request line.
#include "connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rover::web {

namespace {
// Carries one connection's bytes from the socket through buffered_ to the HTTP library, with poll
// time-outs on both reading and writing. A first request line without a version is rewritten
// inside the buffer, so prime_first_request has to run before the first read. read_whole_head_now
// may fill the buffer earlier; priming then goes on from what it holds. Writes bypass the buffer
// and go straight to the socket.
constexpr std::size_t max_request_line = 8192;

// False means time-out or a failed poll. A hang-up or socket error gives true, leaving the recv or
// send that follows to report it.
bool wait_for(int sock, short events, std::chrono::milliseconds timeout) {
  pollfd p{sock, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// For any other address family the text becomes empty and the port keeps the caller's value.
void address_text(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}
}  // namespace

std::string complete_request_line(const std::string& line) {
  // METHOD SP TARGET with no version: the only form besides the full one that a peer sends here.
  std::size_t first = line.find(' ');
  // "GET" and "GET " have no target and stay as they are. "GET /a" has one space with text after
  // it and becomes "GET /a HTTP/1.0"; a second space, as in "GET /a HTTP/1.1", counts as a version
  // being present.
  if (first == std::string::npos || first == 0) return line;
  std::size_t second = line.find(' ', first + 1);
  if (second != std::string::npos || first + 1 == line.size()) return line;
  return line + " HTTP/1.0";
}

ConnectionStream::ConnectionStream(int sock, std::chrono::milliseconds read_timeout,
                                   std::chrono::milliseconds write_timeout)
    : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

bool ConnectionStream::read_whole_head_now() {
  char chunk[2048];
  // The limit is tested before each recv, so the buffer can end above it: 8191 bytes held plus a
  // full chunk of 2048 makes 10239.
  while (buffered_.size() < max_request_line) {
    ssize_t n = ::recv(sock_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nothing more yet, or the peer closed: the caller decides
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t line_end = buffered_.find('\n');
  if (line_end == std::string::npos) return false;
  if (buffered_.find("\r\n\r\n") != std::string::npos || buffered_.find("\n\n") != std::string::npos) return true;
  std::string line = buffered_.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return complete_request_line(line) != line;  // a version-less line is a whole request
}

std::string_view ConnectionStream::first_line() const {
  std::string_view text{buffered_};
  return text.substr(0, text.find('\n'));
}

bool ConnectionStream::prime_first_request() {
  char chunk[1024];
  std::size_t line_end = buffered_.find('\n');
  bool peer_closed = false;
  // Starts from what is already buffered; if that holds a line end, the socket is not touched.
  while (line_end == std::string::npos && buffered_.size() < max_request_line) {
    if (!wait_for(sock_, POLLIN, read_timeout_)) break;
    ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      peer_closed = true;
      break;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    line_end = buffered_.find('\n');
  }
  if (buffered_.empty()) return false;
  // A line cut off by the time-out or the size limit may be incomplete, so no version is added and
  // http10_ stays false.
  if (line_end == std::string::npos && !peer_closed) return true;  // let the parser judge what there is
  // When the peer closed without a line end, all that came is the line: "GET /a" followed by a
  // close is still answered.
  std::size_t end = line_end == std::string::npos ? buffered_.size() : line_end;
  std::string line = buffered_.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string completed = complete_request_line(line);
  // Replaces the whole buffer, dropping anything after the line: "GET /a\r\n" becomes "GET /a
  // HTTP/1.0\r\n\r\n". A line that has its version leaves the buffer untouched.
  if (completed != line) buffered_ = completed + "\r\n\r\n";  // a version-less request has no headers
  http10_ = completed.ends_with(" HTTP/1.0");
  return true;
}

bool ConnectionStream::is_readable() const {
  return buffered_pos_ < buffered_.size() || wait_for(sock_, POLLIN, read_timeout_);
}

bool ConnectionStream::is_writable() const { return wait_for(sock_, POLLOUT, write_timeout_); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // The library's line reader asks for one byte at a time: serve it from a read-ahead buffer.
  if (buffered_pos_ == buffered_.size()) {
    buffered_.clear();
    buffered_pos_ = 0;
    if (!wait_for(sock_, POLLIN, read_timeout_)) return -1;
    char chunk[4096];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    buffered_.assign(chunk, static_cast<std::size_t>(n));
  }
  // May return less than asked without waiting for more: with 5 bytes left and a size of 10, the
  // caller gets 5.
  std::size_t n = std::min(size, buffered_.size() - buffered_pos_);
  std::memcpy(ptr, buffered_.data() + buffered_pos_, n);
  buffered_pos_ += n;
  return static_cast<ssize_t>(n);
}

// Returns the full size or -1. Partial sends continue from `sent`, and each wait has the whole
// write time-out to itself. After -1 some bytes may already have gone out.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    if (!wait_for(sock_, POLLOUT, write_timeout_)) return -1;
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // If the lookup fails, for instance once the peer has gone, ip and port keep the caller's
  // values.
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
}

}  // namespace rover::web
