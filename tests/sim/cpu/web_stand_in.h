// The web application as the robot meets it, for the image runs of these tests.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace gdb_test {

// The web application as the robot meets it: code 1 on every fetch, "OK" to the reports.
class WebServer {
 public:
  WebServer() {
    server_.Get("/Telvora/feed/index.php",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("<h1>1</h1>", "text/html"); });
    const auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("OK", "text/html"); };
    server_.Get("/Telvora/status.php", ok);
    server_.Get("/Telvora/registra.php", ok);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WebServer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace gdb_test
