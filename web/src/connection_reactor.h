// A few epoll threads that accept connections and watches those with nothing to read yet,
// handing each to a worker only once its bytes have arrived: a robot that connects and
// sends a moment later, or a browser's idle keep-alive connection, holds no worker.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rover::web {

class ConnectionReactor {
 public:
  // Called on the reactor's thread when `sock` has something to read (or the peer
  // closed); it takes the socket over and must not block. `served` counts the requests
  // the connection has had.
  using Ready = std::function<void(int sock, std::size_t served)>;

  // `threads` threads wait on the same set, so that one stalled core does not stall them all.
  ConnectionReactor(Ready ready, std::chrono::milliseconds first_request_timeout, std::size_t threads = 2);
  ~ConnectionReactor();
  ConnectionReactor(const ConnectionReactor&) = delete;
  ConnectionReactor& operator=(const ConnectionReactor&) = delete;

  // Starts accepting on a listening socket (which stays owned by the caller).
  void start(int listen_sock);

  // Takes `sock` over; closes it if nothing arrives within `timeout` or the reactor has stopped.
  void add(int sock, std::size_t served, std::chrono::milliseconds timeout);

  // Stops accepting, closes every waiting connection and joins the thread; later adds
  // close their socket.
  void stop();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    std::size_t served;
  };
  void loop();
  void accept_all(std::vector<std::pair<int, std::size_t>>& ready);
  void watch_locked(int sock, std::size_t served, std::chrono::milliseconds timeout);

  Ready ready_;
  std::chrono::milliseconds first_request_timeout_;
  int epoll_ = -1;
  int wake_ = -1;
  int listen_ = -1;
  std::mutex mutex_;
  std::unordered_map<int, Entry> waiting_;
  bool stopped_ = false;
  std::size_t thread_count_;
  std::vector<std::thread> threads_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

}  // namespace rover::web
