// A worker accepts on its own descriptor of the listening socket, admits a connection
// against the cap (closing the one waiting longest for its request to make room), and
// keeps going when descriptors run out.
#include "server_worker.h"

#include <boost/asio/write.hpp>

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

bool Worker::evict_longest_waiting() {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    auto victim = it->lock();
    if (!victim) continue;  // being destroyed: it takes itself off the list
    victim->wait_slot().reset();
    waiting_.erase(it);
    --waiting_count_;
    victim->close();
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
      if (evict_longest_waiting()) return accept();
      // Another worker's close takes a moment to run.
      if (core_.evict_elsewhere(*this)) return pause_accepting(std::chrono::milliseconds(1));
      return pause_accepting(std::chrono::milliseconds(100));
    }
    return pause_accepting(std::chrono::milliseconds(10));
  }
  if (core_.open_count() >= core_.connection_cap() && !evict_longest_waiting() && !core_.evict_elsewhere(*this)) {
    error_code ignored;
    asio::write(socket, asio::buffer(busy_answer), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return accept();
  }
  std::make_shared<Session>(*this, std::move(socket), peer_)->start();
  accept();
}

void Worker::close_all() {
  error_code ec;
  acceptor_.close(ec);
  accept_timer_.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (auto& weak : all_) {
    if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) session->close();
}

void Worker::stop_and_join() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}
}  // namespace rover::web
