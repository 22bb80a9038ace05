#include "sim/scenario/command_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace sim::scenario {

std::string CommandServer::command_page(int code) {
  if (code >= 0) return "<html><body><h1>" + std::to_string(code) + "</h1></body></html>\n";
  return "<html><body><p>-</p></body></html>\n";
}

CommandServer::CommandServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/Telvora/feed/index.php", [this](const httplib::Request&, httplib::Response& res) {
    int code = -1;
    {
      std::lock_guard lock(mutex_);
      if (!codes_.empty()) {
        code = codes_.front();
        codes_.pop_front();
      }
    }
    res.set_content(command_page(code), "text/html");
  });
  server_->Get(R"(/Telvora/(status|registra)\.php)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kReportAnswer, "text/plain");
  });
  // The module's requests end with their connection: no keep-alive to wait out.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the command server cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

CommandServer::~CommandServer() {
  // stop() reaches only an accept loop that has started: give it a bounded time to.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

void CommandServer::queue(int code) {
  std::lock_guard lock(mutex_);
  codes_.push_back(code);
}

std::string queue_at_rover_web(const std::string& host, int port, int code) {
  httplib::Client client(host, port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  client.set_write_timeout(5);
  httplib::Headers headers;
  if (const char* token = std::getenv("ROVER_WEB_TOKEN"); token != nullptr && *token != '\0')
    headers.emplace("Authorization", std::string("Bearer ") + token);
  const auto res = client.Post("/api/commands", headers, "{\"code\":" + std::to_string(code) + "}", "application/json");
  if (!res) return "rover-web at " + host + ":" + std::to_string(port) + " did not answer: " + httplib::to_string(res.error());
  if (res->status != 201)
    return "rover-web at " + host + ":" + std::to_string(port) + " refused the command: " + std::to_string(res->status) +
           " " + res->body;
  return {};
}

}  // namespace sim::scenario
