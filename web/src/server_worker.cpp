// A worker accepts on its own descriptor of the listening socket, admits a connection
// against the cap (closing the one that has made no progress for longest to make room,
// whatever it is doing), and keeps going when descriptors run out.
#include "server_worker.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "server_session.h"

namespace rover::web {

namespace {

bool descriptors_ran_out(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

// One answer for a client that cannot be admitted: written at once into the fresh
// socket's empty send buffer.
constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
    "Connection: close\r\nRetry-After: 1\r\n\r\nserver busy, try again\n";


}  // namespace

Worker::SessionList::iterator Worker::enroll(const std::shared_ptr<Session>& session) {
  auto it = by_progress_.insert(by_progress_.end(), Enrolled{session, std::chrono::steady_clock::now()});
  note_stalest();
  return it;
}

void Worker::withdraw(SessionList::iterator it) {
  by_progress_.erase(it);
  note_stalest();
}

void Worker::progressed(SessionList::iterator it) {
  it->progress_at = std::chrono::steady_clock::now();
  by_progress_.splice(by_progress_.end(), by_progress_, it);
  note_stalest();
}

void Worker::note_stalest() {
  stalest_ = by_progress_.empty() ? std::chrono::steady_clock::time_point::max() : by_progress_.front().progress_at;
}

bool Worker::evict_stalest() {
  for (auto it = by_progress_.begin(); it != by_progress_.end();) {
    if (it->answering) {
      ++it;
      continue;
    }
    auto victim = it->session.lock();
    if (!victim) {
      // Being destroyed: it holds no slot any more.
      it = by_progress_.erase(it);
      note_stalest();
      continue;
    }
    victim->close();  // withdraws it from the list
    return true;
  }
  return false;
}

void Worker::run() {
  work_.emplace(ioc_.get_executor());
  asio::post(ioc_, [this] { accept(); });
  thread_ = std::thread([this] { ioc_.run(); });
}

void Worker::accept() {
  if (core_.stopping()) return;
  acceptor_.async_accept(peer_, [this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Worker::pause_accepting(std::chrono::milliseconds pause) {
  accept_timer_.expires_after(pause);
  accept_timer_.async_wait([this](const error_code& ec) {
    if (!ec) accept();
  });
}

void Worker::on_accept(const error_code& ec, tcp::socket socket) {
  if (core_.stopping() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (descriptors_ran_out(ec)) {
      // The pending connection stays in the backlog, so accepting again at once would
      // spin. Make room by closing the connection that has waited longest and accept
      // again; with none to close, wait before trying again.
      core_.note_exhaustion();
      switch (core_.evict_stalest(*this)) {
        case ServerCore::Eviction::done: return accept();
        case ServerCore::Eviction::posted: return pause_accepting(std::chrono::milliseconds(1));  // it takes a moment
        case ServerCore::Eviction::none: return pause_accepting(std::chrono::milliseconds(100));
      }
      return;
    }
    return pause_accepting(std::chrono::milliseconds(10));
  }
  auto eviction = ServerCore::Eviction::done;
  if (core_.open_count() >= core_.connection_cap()) eviction = core_.evict_stalest(*this);
  if (eviction == ServerCore::Eviction::none) {
    error_code ignored;
    asio::write(socket, asio::buffer(busy_answer), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return accept();
  }
  // Near the cap, a connection is admitted for the reserved paths (the robot's) only.
  const std::size_t cap = core_.connection_cap();
  const std::size_t reserve = std::min(core_.limits().reserved_connections, cap / 2);
  const bool in_reserve = reserve > 0 && core_.open_count() + reserve >= cap;
  std::make_shared<Session>(*this, std::move(socket), peer_, in_reserve)->start();
  if (eviction == ServerCore::Eviction::posted) {
    waiting_for_eviction_ = true;  // accepts again in eviction_ran
    return;
  }
  accept();
}

void Worker::eviction_ran() {
  if (!waiting_for_eviction_) return;
  waiting_for_eviction_ = false;
  accept();
}

void Worker::close_all() {
  error_code ec;
  acceptor_.close(ec);
  accept_timer_.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (auto& enrolled : by_progress_) {
    if (auto session = enrolled.session.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) session->close();
}

void Worker::stop_and_join() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}
}  // namespace rover::web
