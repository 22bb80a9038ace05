/*
 * Serves command pages from codes_, which queue() fills at the back and the page handler empties
 * from the front. Both hold mutex_, so they may run on different threads. The handlers are
 * registered before the server starts, so an early request already finds its answer.
 * queue_at_rover_web() shares none of this state and posts its code to a separate server over
 * HTTP.
 */
#include "sim/scenario/command_server.h"

#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "protocol/command_page.h"
#include "protocol/firmware_paths.h"

namespace sim::scenario {

CommandServer::CommandServer() {
  server_.record_targets(false);
  server_.answer(std::string(protocol::kCommandPagePath), [this](const std::string&) {
    // With nothing queued this stays empty, and the page is built without a code, after the lock
    // is released.
    std::optional<int> code;
    {
      std::lock_guard lock(mutex_);
      if (!codes_.empty()) {
        code = codes_.front();
        codes_.pop_front();
      }
    }
    return protocol::command_page(code);
  });
  for (const auto path : {protocol::kStatusReportPath, protocol::kRssiReportPath})
    server_.answer(
        std::string(path), [](const std::string&) { return std::string(protocol::kReportAnswerLine); }, "text/plain");
  if (server_.port() <= 0 || !server_.start())
    throw std::runtime_error("the command server cannot listen on 127.0.0.1");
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
  // An empty token counts as unset: no Authorization header goes out.
  if (const char* token = std::getenv("ROVER_WEB_TOKEN"); token != nullptr && *token != '\0')
    headers.emplace("Authorization", std::string("Bearer ") + token);
  const auto res = client.Post("/api/commands", headers, "{\"code\":" + std::to_string(code) + "}", "application/json");
  if (!res) return "rover-web at " + host + ":" + std::to_string(port) + " did not answer: " + httplib::to_string(res.error());
  // Only 201 means queued; even a 200 is reported as a refusal.
  if (res->status != 201)
    return "rover-web at " + host + ":" + std::to_string(port) + " refused the command: " + std::to_string(res->status) +
           " " + res->body;
  return {};
}

}  // namespace sim::scenario
