// Accept and readiness loop with deadlines for idle connections.
#include "connection_reactor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace rover::web {

namespace {
// Accepts connections and parks the quiet ones in an epoll set until bytes arrive, the peer closes
// or a deadline passes. Sockets enter through accept or add; under mutex_, each waiting one has an
// entry in waiting_ beside its epoll registration. Ready ones leave through ready_, which then
// owns them. The threads share one loop, and stop joins them before closing what still waits.
void close_socket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool readable_now(int sock) {
  pollfd p{sock, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace

ConnectionReactor::ConnectionReactor(Ready ready, std::chrono::milliseconds first_request_timeout,
                                     std::size_t threads)
    : ready_(std::move(ready)), first_request_timeout_(first_request_timeout), thread_count_(threads) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

ConnectionReactor::~ConnectionReactor() {
  stop();
  ::close(wake_);
  ::close(epoll_);
}

void ConnectionReactor::start(int listen_sock) {
  listen_ = listen_sock;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
  for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { loop(); });
}

void ConnectionReactor::add(int sock, std::size_t served, std::chrono::milliseconds timeout) {
  std::lock_guard lock{mutex_};
  if (stopped_) return close_socket(sock);
  watch_locked(sock, served, timeout);
}

// Call with mutex_ held, so that no loop thread looks up the entry before its registration has
// succeeded or been undone.
void ConnectionReactor::watch_locked(int sock, std::size_t served, std::chrono::milliseconds timeout) {
  waiting_[sock] = Entry{std::chrono::steady_clock::now() + timeout, served};
  epoll_event ev{};
  // One-shot keeps two loop threads from both being given the same socket; EPOLLRDHUP makes the
  // peer's closing count as readiness.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = sock;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &ev) != 0) {
    waiting_.erase(sock);
    close_socket(sock);
  }
}

void ConnectionReactor::stop() {
  {
    std::lock_guard lock{mutex_};
    if (stopped_) return;
    stopped_ = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);  // never read: wakes every thread
  // Joined with mutex_ free, because each loop needs it to see stopped_. A ready_ callback must
  // not call stop, as its thread would join itself.
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock{mutex_};
  for (auto& [sock, entry] : waiting_) close_socket(sock);
  waiting_.clear();
}

void ConnectionReactor::accept_all(std::vector<std::pair<int, std::size_t>>& ready) {
  while (true) {
    // The listening socket must be non-blocking: this runs under mutex_, and the loop ends only
    // when accept fails.
    int sock = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: all taken; anything else: try again at the next wake-up
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client usually has its request out before we accept: serve it without a round trip.
    if (readable_now(sock)) {
      ready.emplace_back(sock, 0);
    } else {
      watch_locked(sock, 0, first_request_timeout_);
    }
  }
}

void ConnectionReactor::loop() {
  std::array<epoll_event, 256> events{};
  std::vector<std::pair<int, std::size_t>> ready;
  while (true) {
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
    ready.clear();
    {
      std::lock_guard lock{mutex_};
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        int sock = events[static_cast<std::size_t>(i)].data.fd;
        if (sock == listen_) {
          accept_all(ready);
          continue;
        }
        auto it = waiting_.find(sock);
        // Another thread may have taken or expired this socket between epoll_wait and the lock;
        // then it has no entry.
        if (sock == wake_ || it == waiting_.end()) continue;
        ready.emplace_back(sock, it->second.served);
        waiting_.erase(it);
        // Removed, not just left disarmed: add registers a returning socket with EPOLL_CTL_ADD,
        // which fails for one still in the set.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, sock, nullptr);
      }
      auto now = std::chrono::steady_clock::now();
      // next_sweep_ is shared, so the threads together sweep at most once per 100 ms. The 100 ms
      // limit on epoll_wait lets deadlines expire even when no socket stirs.
      if (now >= next_sweep_) {
        next_sweep_ = now + std::chrono::milliseconds(100);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
          if (it->second.deadline <= now) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
            close_socket(it->first);
            it = waiting_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    // Called after mutex_ is released, so a callback can hand a socket back through add without
    // deadlock.
    for (auto [sock, served] : ready) ready_(sock, served);
  }
}

}  // namespace rover::web
