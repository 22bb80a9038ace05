// What the server's workers share: the routes, the limits, the count of open connections
// against the cap, and the state of the server as a whole. Internal to the server.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "http_server.h"

namespace rover::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Guards posting into the io_context from other threads (answers given later, stream
// wake-ups): after shut-down nothing is posted any more.
struct PostGate {
  std::shared_mutex mutex;
  bool open = true;
};

class Worker;

// What every worker shares: the routes, the limits, the count of open connections
// against the cap, and the state of the server as a whole.
class ServerCore {
 public:
  ServerCore(const HttpRouter& router, ServerLimits limits, int threads)
      : router_(router), limits_(limits), thread_count_(threads < 1 ? 1 : threads) {}
  ~ServerCore();

  int start(const std::string& host, int port);
  void shut_down();

  const HttpRouter& router() const { return router_; }
  const ServerLimits& limits() const { return limits_; }
  std::size_t connection_cap() const { return connection_cap_; }
  const std::shared_ptr<PostGate>& gate() const { return gate_; }
  bool stopping() const { return stopping_; }

  std::size_t open_count() const { return open_; }
  void opened() { ++open_; }
  void closed() {
    if (--open_ == 0) {
      std::lock_guard lock{gone_mutex_};
      gone_.notify_all();
    }
  }
  // Says once in a while that descriptors ran out; from any worker.
  void note_exhaustion();
  // Closes the session, of any worker, that has made no progress for longest: at once when
  // it is `asking`'s (on its thread), else posted to its worker.
  enum class Eviction { done, posted, none };
  // `may_retry`: if the chosen worker has none left when the eviction runs (another took
  // it meanwhile), the stalest elsewhere goes instead, once. When posted, `asking` is told
  // on its thread once the eviction has run (the retry's own eviction tells nobody).
  Eviction evict_stalest(Worker& asking, bool may_retry = true);

 private:
  void fit_cap_to_descriptors();

  const HttpRouter& router_;
  ServerLimits limits_;
  std::size_t connection_cap_ = 0;
  int thread_count_;
  std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>();
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::mutex gone_mutex_;
  std::condition_variable gone_;
  std::mutex note_mutex_;
  std::chrono::steady_clock::time_point last_note_{};
  bool started_ = false;
  bool stopped_ = false;
  // Last: their sessions, destroyed with them, still count themselves out.
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace rover::web
