// cpp-httplib's server with the connection handling rover-web needs: version-less
// request lines accepted, a deep accept backlog for many robots connecting at once.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

namespace rover::web {

class ConnectionStream;

class HttpServer : public httplib::Server {
 public:
  HttpServer();

  // Binds and listens; returns the port (the chosen one when `port` is 0), or -1.
  int bind_and_listen(const std::string& host, int port);

 private:
  bool process_and_close_socket(int sock) override;
  bool wait_next_request(const ConnectionStream& stream) const;

  std::chrono::milliseconds read_timeout_{5000};
  std::chrono::milliseconds write_timeout_{5000};
  std::chrono::milliseconds keep_alive_timeout_{5000};
};

}  // namespace rover::web
