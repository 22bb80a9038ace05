// The simulator's live page: a trace sink that keeps what a person watching wants to see
// (room, robot and trail, coverage heat map, console, serial traffic, speed) and serves it
// over HTTP with a live event stream. It observes; the page's controls (POST /api/control)
// only queue requests, which the run takes on its own thread at a virtual instant of its
// choosing (sim/run/bench_controls.h), so the run is the same without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/machine.h"

namespace httplib {
class Server;
}

namespace sim {

// An append-only log of which only the newest `capacity` items are kept; readers ask for
// everything after a cursor (the count of items ever appended).
template <typename T>
class TailLog {
 public:
  explicit TailLog(std::size_t capacity) : capacity_(capacity) {}
  void push(T item) {
    items_.push_back(std::move(item));
    ++total_;
    if (items_.size() > capacity_) items_.pop_front();
  }
  std::uint64_t total() const { return total_; }
  // Items after `cursor`, oldest first; what fell out of the log is skipped.
  template <typename Fn>
  void each_after(std::uint64_t cursor, Fn&& fn) const {
    const std::uint64_t first = total_ - items_.size();
    for (std::uint64_t i = std::max(cursor, first); i < total_; ++i) fn(items_[static_cast<std::size_t>(i - first)]);
  }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  std::uint64_t total_ = 0;
};

class LiveView final : public TraceSink {
 public:
  // `next` also receives every record (the trace file), or is null.
  explicit LiveView(TraceSink* next);
  ~LiveView() override;
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // The room as the page draws it: {"walls":[[x1,y1,x2,y2],...],"access_points":[{"x":..,"y":..}],...}.
  void set_world(nlohmann::json world);
  void set_speed(double factor);  // 0 = as fast as possible
  // The faults the page can switch: [{"name":..,"description":..,"on":bool}], in order.
  void set_faults(nlohmann::json faults);

  // The page's requests that change the bench (rssi, fault, position), oldest first, each
  // as {"what":..,...}; taken once. Checked already: every one is applicable.
  std::vector<nlohmann::json> take_controls();
  // Pacing as the page asks for it: never part of the trace.
  bool paused() const;
  // The run stands at `t` for the page's pause, then goes on: the page shows the run paused
  // (and its time) only from hold() on, not from its request, which the run takes at its
  // next instant.
  void hold(Nanos t);
  void release();
  double requested_speed() const;
  // Waits up to `timeout_ms` for a request from the page (or the page's stop).
  void wait_for_request(int timeout_ms) const;
  // Checks a control request's body; empty when it is one the bench can apply.
  std::string check_control(const nlohmann::json& control) const;

  // Starts serving on host:port; returns false with a message when the address is unusable.
  bool serve(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  void stop();

  void record(Nanos t, std::string_view ev, std::string_view fields) override;

  // What the page receives: everything after the client's cursors (all of it for a new one).
  struct Cursors {
    std::uint64_t console = 0, trail = 0, events = 0;
    std::map<std::string, std::uint64_t> traffic;
  };
  nlohmann::json update_after(Cursors& cursors) const;

 private:
  static constexpr double kCellSize = 0.25;  // metres per heat-map cell

  struct HeatCell {
    double sum = 0;
    int count = 0;
  };
  void on_uart(std::string_view fields, Nanos t);
  void on_json(Nanos t, std::string_view ev, std::string_view fields);
  bool wait_for_change(std::uint64_t seen, int timeout_ms) const;
  void on_control(const nlohmann::json& control);

  TraceSink* next_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;
  bool stopping_ = false;

  Nanos now_ = 0;
  double speed_ = 1;
  nlohmann::json world_ = nlohmann::json::object();
  nlohmann::json pose_ = nullptr;
  TailLog<char> console_{32768};  // the newest console bytes
  TailLog<nlohmann::json> trail_{20000};
  TailLog<nlohmann::json> events_{200};  // motor commands, HTTP exchanges, RSSI readings
  std::map<std::string, TailLog<std::uint8_t>> traffic_;  // "0/tx" -> bytes
  std::map<std::pair<int, int>, HeatCell> heat_;
  nlohmann::json last_rssi_ = nullptr;
  nlohmann::json faults_ = nlohmann::json::array();
  nlohmann::json rssi_override_ = nullptr;  // the dBm the page holds, or null
  bool paused_ = false;                     // asked for by the page
  bool holding_ = false;                    // the run stands
  std::vector<nlohmann::json> pending_controls_;
  std::uint64_t requests_ = 0;  // requests ever taken from the page

  int port_ = -1;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
};

}  // namespace sim
