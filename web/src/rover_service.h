// What rover-web knows about the robot and what the operator asked of it: the command
// queue, the latest reports and the telemetry value, kept in memory for immediate answers,
// written through to the database and announced on the event stream.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "event_hub.h"
#include "records.h"
#include "store.h"

namespace rover::web {

using WallClock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch
std::int64_t system_now_ms();

inline constexpr int first_command_code = 0;
inline constexpr int last_command_code = 4;
inline constexpr int rssi_threshold = -50;

class RoverService {
 public:
  static constexpr std::size_t recent_limit = 50;
  static constexpr std::size_t history_limit = 240;
  // A robot takes one command every 12 s or more: a longer queue is an operator's mistake.
  static constexpr std::size_t pending_limit = 100;

  RoverService(Store& store, EventHub& hub, std::int64_t connected_window_ms, WallClock clock = system_now_ms);

  // Empty when the queue already holds pending_limit commands.
  std::optional<Command> queue_command(int code);
  std::size_t clear_commands();
  // The robot's fetch: takes the oldest pending command out of the queue.
  std::optional<Command> deliver_next(const std::string& peer);

  void record_status(int code, const std::string& peer);
  void record_rssi(int rssi, const std::string& peer);
  void record_telemetry(std::int64_t nid, std::string ip, std::string app, std::int64_t data,
                        const std::string& peer);
  // The value the telemetry feed answers.
  std::int64_t telemetry_value();
  void set_telemetry_value(std::int64_t value);

  nlohmann::json state_json();
  nlohmann::json queue_json();

 private:
  void heard_locked(const std::string& peer, std::int64_t now);
  void add_report_locked(Report report);
  nlohmann::json queue_json_locked() const;
  nlohmann::json heard_json_locked(std::int64_t now) const;

  Store& store_;
  EventHub& hub_;
  std::int64_t connected_window_ms_;
  WallClock clock_;

  std::mutex mutex_;
  std::deque<Command> pending_;
  std::int64_t next_command_id_ = 1;
  std::deque<Report> recent_;
  std::deque<Report> rssi_history_;
  std::optional<Report> last_status_;
  std::optional<Report> last_rssi_;
  std::int64_t telemetry_value_ = 0;
  std::int64_t last_heard_at_ = 0;
  std::string last_heard_peer_;
  std::int64_t last_heard_event_at_ = 0;
};

nlohmann::json to_json(const Command& command);
nlohmann::json to_json(const Report& report);

}  // namespace rover::web
