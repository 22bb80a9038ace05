// One I/O thread of the server and the sessions it accepted. Internal to the server.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "server_core.h"

namespace rover::web {

class Session;

// One I/O thread: its own io_context, its own acceptor on the shared listening socket,
// and the sessions it accepted. Everything of a worker runs on its thread, so its
// session lists need no lock.
class Worker {
 public:
  explicit Worker(ServerCore& core) : core_(core), acceptor_(ioc_), accept_timer_(ioc_) {}

  ServerCore& core() { return core_; }
  tcp::acceptor& acceptor() { return acceptor_; }
  void run();
  // Stops accepting and closes every session; on the worker's thread.
  void close_all();
  void post(std::function<void()> fn) { asio::post(ioc_, std::move(fn)); }
  std::thread::id thread_id() const { return thread_.get_id(); }
  void stop_and_join();

  // The open sessions, and those waiting for a request, longest wait first.
  using SessionList = std::list<std::weak_ptr<Session>>;
  SessionList::iterator enroll(const std::shared_ptr<Session>& session) { return all_.insert(all_.end(), session); }
  void withdraw(SessionList::iterator all, std::optional<SessionList::iterator>& waiting) {
    end_wait(waiting);
    all_.erase(all);
  }
  void begin_wait(const std::shared_ptr<Session>& session, std::optional<SessionList::iterator>& waiting) {
    end_wait(waiting);
    waiting = waiting_.insert(waiting_.end(), session);
    ++waiting_count_;
  }
  void end_wait(std::optional<SessionList::iterator>& waiting) {
    if (!waiting) return;
    waiting_.erase(*waiting);
    waiting.reset();
    --waiting_count_;
  }
  // How many of its sessions wait for a request; read from other workers.
  std::size_t waiting_count() const { return waiting_count_; }
  // Closes the session that has waited longest for its request; false when none waits.
  // On the worker's thread.
  bool evict_longest_waiting();

 private:
  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void pause_accepting(std::chrono::milliseconds pause);

  ServerCore& core_;
  SessionList all_;
  SessionList waiting_;
  std::atomic<std::size_t> waiting_count_{0};
  // After the lists: sessions still queued in the io_context at its destruction
  // withdraw from them.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer accept_timer_;
  tcp::endpoint peer_;  // of the connection being accepted
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace rover::web
