// One I/O thread of the server and the sessions it accepted. Internal to the server.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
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

  // The open sessions, the one whose last progress (accepted, a request read, an answer
  // or a piece of a stream written) lies furthest back first.
  // One whose answer the routes are working on waits for us, not for its peer, and is
  // not closed to make room.
  struct Enrolled {
    std::weak_ptr<Session> session;
    std::chrono::steady_clock::time_point progress_at;
    bool answering = false;
  };
  using SessionList = std::list<Enrolled>;
  SessionList::iterator enroll(const std::shared_ptr<Session>& session);
  void withdraw(SessionList::iterator it);
  void progressed(SessionList::iterator it);
  // When its stalest session last made progress (time_point::max() with none); read from
  // other workers.
  std::chrono::steady_clock::time_point stalest_progress() const { return stalest_.load(); }
  // Closes the session whose progress lies furthest back; false when it has none. On the
  // worker's thread.
  bool evict_stalest();
  // An eviction this worker posted to another has run; on this worker's thread.
  void eviction_ran();

 private:
  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void pause_accepting(std::chrono::milliseconds pause);

  ServerCore& core_;
  void note_stalest();

  SessionList by_progress_;
  std::atomic<std::chrono::steady_clock::time_point> stalest_{std::chrono::steady_clock::time_point::max()};
  // After the lists: sessions still queued in the io_context at its destruction
  // withdraw from them.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer accept_timer_;
  tcp::endpoint peer_;  // of the connection being accepted
  // Admitted one over the cap and waits for another worker to close a connection before
  // accepting more: else, while that worker is slow to run, this one would go on admitting
  // until connections held every descriptor, those the store and the files need too.
  bool waiting_for_eviction_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace rover::web
