// The server on Boost.Beast: a few workers, each an I/O thread with its own io_context
// and its own acceptor on the one listening socket, and a session per connection on the
// worker that accepted it. Here: the listening socket, the connection cap fitted to the
// descriptors, eviction across workers, and shut-down.
#include "http_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "server_core.h"
#include "server_worker.h"

namespace rover::web {

namespace {

constexpr int accept_backlog = 4096;  // thousands of robots connect at once
// A fixed send buffer instead of one that grows to megabytes: a peer that pipelines
// requests and never reads gets a few answers buffered, not its whole series, and then
// waits on its write deadline. Set on the listening socket, every connection inherits it.
constexpr int send_buffer_bytes = 64 * 1024;
// Descriptors kept free of connections: the database, the page's files, the library's
// own, and the sanitizers' in a test build.
constexpr std::size_t spare_descriptors = 32;
constexpr auto shutdown_grace = std::chrono::milliseconds(2000);

}  // namespace

void ServerCore::note_exhaustion() {
  std::lock_guard lock{note_mutex_};
  auto now = std::chrono::steady_clock::now();
  if (now - last_note_ < std::chrono::seconds(10)) return;
  last_note_ = now;
  std::cerr << "rover-web: out of file descriptors with " << open_count()
            << " connections open; closing the ones that made no progress for longest\n";
}

ServerCore::Eviction ServerCore::evict_stalest(Worker& asking, bool may_retry) {
  Worker* chosen = nullptr;
  auto stalest = std::chrono::steady_clock::time_point::max();
  for (auto& worker : workers_) {
    auto at = worker->stalest_progress();
    if (at < stalest || (at == stalest && worker.get() == &asking && at != stalest.max())) {
      chosen = worker.get();
      stalest = at;
    }
  }
  if (!chosen) return Eviction::none;
  if (chosen == &asking) return asking.evict_stalest() ? Eviction::done : Eviction::none;
  chosen->post([this, chosen, &asking, may_retry] {
    if (!chosen->evict_stalest() && may_retry && open_count() > connection_cap()) evict_stalest(*chosen, false);
    if (may_retry) asking.post([&asking] { asking.eviction_ran(); });
  });
  return Eviction::posted;
}

namespace {

// Descriptors open now: the store's, the workers' and any the process was started with.
std::size_t descriptors_in_use() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it){};
       it.increment(ec)) {
    ++count;
  }
  return count > 0 ? count - 1 : 0;  // not the one reading the folder
}

}  // namespace

void ServerCore::fit_cap_to_descriptors() {
  // Room for every connection the cap allows beside what is open already, if the hard
  // limit permits it; else a lower cap, so that connections alone never use up the
  // descriptors the store and the files need.
  connection_cap_ = limits_.max_connections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const std::size_t in_use = descriptors_in_use();
  rlim_t wanted = static_cast<rlim_t>(limits_.max_connections + spare_descriptors + in_use);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= wanted) return;
  const std::size_t free = limit.rlim_cur > in_use ? static_cast<std::size_t>(limit.rlim_cur) - in_use : 0;
  std::size_t room = free > 2 * spare_descriptors ? free - spare_descriptors : free / 2;
  connection_cap_ = std::max<std::size_t>(room, 1);
  std::cerr << "rover-web: at most " << connection_cap_ << " connections, not " << limits_.max_connections
            << ": the descriptor limit is " << limit.rlim_cur << " (ulimit -n) and " << in_use
            << " are open already\n";
}

int ServerCore::start(const std::string& host, int port) {
  if (started_) return -1;
  for (int i = 0; i < thread_count_; ++i) workers_.push_back(std::make_unique<Worker>(*this));
  error_code ec;
  asio::io_context resolving;
  tcp::resolver resolver{resolving};
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return -1;
  tcp::endpoint endpoint = found.begin()->endpoint();
  tcp::acceptor& first = workers_.front()->acceptor();
  first.open(endpoint.protocol(), ec);
  if (ec) return -1;
  // Reuse of the address, but not of the port: a second rover-web on the same port must
  // fail to start instead of taking half of the robots' requests.
  first.set_option(tcp::acceptor::reuse_address(true), ec);
  first.set_option(asio::socket_base::send_buffer_size(send_buffer_bytes), ec);
  first.bind(endpoint, ec);
  if (!ec) first.listen(accept_backlog, ec);
  if (ec) {
    first.close(ec);
    return -1;
  }
  int bound = first.local_endpoint(ec).port();
  // Every worker accepts from the same listening socket, each through its own descriptor.
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    int copy = ::dup(first.native_handle());
    if (copy < 0) return -1;
    workers_[i]->acceptor().assign(endpoint.protocol(), copy, ec);
    if (ec) return -1;
  }
  fit_cap_to_descriptors();
  started_ = true;
  for (auto& worker : workers_) worker->run();
  return bound;
}

void ServerCore::shut_down() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  for (auto& worker : workers_) worker->post([w = worker.get()] { w->close_all(); });
  {
    std::unique_lock lock{gone_mutex_};
    gone_.wait_for(lock, shutdown_grace, [this] { return open_ == 0; });
  }
  {
    std::unique_lock lock{gate_->mutex};
    gate_->open = false;
  }
  for (auto& worker : workers_) worker->stop_and_join();
}

ServerCore::~ServerCore() { shut_down(); }

HttpServer::HttpServer(const HttpRouter& router, ServerLimits limits, int threads)
    : core_(std::make_shared<ServerCore>(router, limits, threads)) {}

HttpServer::~HttpServer() { shut_down(); }

int HttpServer::start(const std::string& host, int port) { return core_->start(host, port); }

void HttpServer::shut_down() { core_->shut_down(); }

std::size_t HttpServer::open_connections() const { return core_->open_count(); }

}  // namespace rover::web
