// The stand-in server's start and its bounded stop.
#include "sim/testing/stand_in_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace sim::testing {
namespace {

// How long the accept loop may take to start, after which stopping is impossible.
constexpr auto kStartWait = std::chrono::seconds(10);

// Waits until `done` holds or the time is up; true if it holds.
template <typename Done>
bool wait_until(Done done, std::chrono::steady_clock::duration limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

StandInServer::StandInServer() {
  // A client that stops reading, or keeps its connection idle, holds a worker for at most
  // these times: they bound the stop.
  server_.set_read_timeout(5, 0);
  server_.set_write_timeout(5, 0);
  server_.set_keep_alive_timeout(1);
  // Recorded before the answer goes out, so that whoever got an answer finds its request.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (!recording_) return httplib::Server::HandlerResponse::Unhandled;
    std::lock_guard lock(mutex_);
    targets_.push_back(req.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
}

StandInServer::~StandInServer() { stop(); }

void StandInServer::answer(const std::string& path, Answer answer, std::string content_type) {
  server_.Get(path, [answer = std::move(answer), content_type = std::move(content_type)](const httplib::Request& req,
                                                                                          httplib::Response& res) {
    res.set_content(answer(req.target), content_type);
  });
}

bool StandInServer::start() {
  if (port_ <= 0 || thread_.joinable()) return false;
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    listen_returned_ = true;
  });
  return wait_until([this] { return server_.is_running() || listen_returned_; }, kStartWait) && !listen_returned_;
}

void StandInServer::stop() {
  if (!thread_.joinable()) return;
  // stop() reaches only an accept loop that runs: before, it does nothing and the loop
  // would then wait for ever.
  if (!wait_until([this] { return server_.is_running() || listen_returned_; }, kStartWait)) {
    std::fputs("stand-in server: its accept loop did not start within 10 s, so it cannot be stopped\n", stderr);
    std::abort();
  }
  server_.stop();
  thread_.join();
}

std::vector<std::string> StandInServer::targets() {
  std::lock_guard lock(mutex_);
  return targets_;
}

void StandInServer::clear_targets() {
  std::lock_guard lock(mutex_);
  targets_.clear();
}

}  // namespace sim::testing
