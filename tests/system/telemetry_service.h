// A telemetry service for the probe's tests: an HTTP server on an ephemeral loopback port
// that answers the fetch with a value at the place the client reads it, and records the
// target of every request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telemetry_test {

// The service's answer to the fetch: the value stands 26 characters after the first "Ca".
constexpr char kFeedBody[] = "Canal de telemetria, dato:41 grados";
static_assert(std::string_view(kFeedBody).substr(26, 2) == "41");

// A telemetry service on an ephemeral loopback port that records every request it gets.
class TelemetryService {
 public:
  TelemetryService() {
    server_.Get("/rest/feed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFeedBody, "text/plain");
    });
    server_.Get("/rest/stats", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // Recorded before the answer goes out, so that whoever got an answer finds its request.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that has started listening: wait for that, within 5 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // The test forks the board next. A fork while the server's threads are still starting can
    // copy a lock one of them holds into the child, which then waits for ever: one answered
    // request means the accept loop runs and its workers have started.
    httplib::Client warm_up("127.0.0.1", port_);
    warm_up.set_connection_timeout(5);
    warm_up.Get("/rest/feed");
    std::lock_guard lock(mutex_);
    targets_.clear();
  }
  ~TelemetryService() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

}  // namespace telemetry_test
