// One accepted connection as cpp-httplib's Stream, with one addition: a request line
// without an HTTP version ("GET /path", as a Wi-Fi module sends without its header
// option) is completed to "GET /path HTTP/1.0" followed by an empty header block.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>

namespace rover::web {

class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout);

  // Reads whatever has arrived without waiting; true when a whole request head (request
  // line and headers, or a version-less request line) is now buffered.
  bool read_whole_head_now();
  // The first buffered line, as received.
  std::string_view first_line() const;

  // Reads the first request line (waiting at most the read time-out) and completes it
  // when it has no version. False when nothing arrived.
  bool prime_first_request();
  // The first request line ends in HTTP/1.0 (as given or completed): such a peer gets
  // one answer and "Connection: close".
  bool first_request_is_http10() const { return http10_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return sock_; }

  // Bytes already read ahead that no request has consumed yet.
  bool has_buffered_input() const { return buffered_pos_ < buffered_.size(); }

 private:
  int sock_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::string buffered_;  // bytes read ahead, served before the socket
  std::size_t buffered_pos_ = 0;
  bool http10_ = false;
};

// The request line completed as above, or the text unchanged when it has a version.
// `line` excludes its line end.
std::string complete_request_line(const std::string& line);

}  // namespace rover::web
