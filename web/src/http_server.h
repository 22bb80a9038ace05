// cpp-httplib's request processing behind rover-web's own connection handling: one
// reactor thread accepts and waits for request bytes, a pool of workers answers;
// version-less request lines are accepted and the accept backlog is deep enough for
// thousands of robots connecting at once.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

#include "connection_reactor.h"

namespace rover::web {

class ConnectionStream;

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(std::size_t threads);
  ~HttpServer() override;

  // Binds, listens and starts serving in the background; returns the port (the chosen
  // one when `port` is 0), or -1.
  int start(const std::string& host, int port);
  // Stops accepting, closes idle connections, lets the workers finish and joins them.
  void shut_down();

 private:
  void on_ready(int sock, std::size_t served);
  void serve(ConnectionStream& stream, std::size_t served);

  std::chrono::milliseconds read_timeout_{5000};
  std::chrono::milliseconds write_timeout_{5000};
  std::chrono::milliseconds keep_alive_timeout_{5000};
  httplib::ThreadPool pool_;
  ConnectionReactor reactor_;
  bool pool_stopped_ = false;
};

}  // namespace rover::web
