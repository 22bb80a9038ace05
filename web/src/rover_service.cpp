// In-memory robot state, written through to the store and announced to listeners.
#include "rover_service.h"

#include <chrono>

namespace rover::web {

namespace {
// A contact is announced at most this often; the page ages the connection state itself.
constexpr std::int64_t heard_event_interval_ms = 1000;
}  // namespace

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

nlohmann::json to_json(const Command& command) {
  return {{"id", command.id}, {"code", command.code}, {"queued_at", command.queued_at}};
}

nlohmann::json to_json(const Report& report) {
  nlohmann::json j = {
      {"kind", to_string(report.kind)}, {"value", report.value}, {"at", report.at}, {"peer", report.peer}};
  if (report.kind == ReportKind::telemetry) {
    j["nid"] = report.nid;
    j["ip"] = report.ip;
    j["app"] = report.app;
  }
  return j;
}

RoverService::RoverService(Store& store, EventHub& hub, std::int64_t connected_window_ms, WallClock clock)
    : store_(store), hub_(hub), connected_window_ms_(connected_window_ms), clock_(std::move(clock)) {
  StoredState stored = store_.load(recent_limit, history_limit);
  pending_.assign(stored.pending.begin(), stored.pending.end());
  next_command_id_ = stored.next_command_id;
  recent_.assign(stored.recent.begin(), stored.recent.end());
  rssi_history_.assign(stored.rssi_history.begin(), stored.rssi_history.end());
  if (!rssi_history_.empty()) last_rssi_ = rssi_history_.back();
  last_status_ = stored.last_status;
  telemetry_value_ = stored.telemetry_value;
  last_heard_at_ = stored.last_heard_at;
  last_heard_peer_ = stored.last_heard_peer;
}

std::optional<Command> RoverService::queue_command(int code) {
  std::lock_guard lock{mutex_};
  if (pending_.size() >= pending_limit) return std::nullopt;
  Command command{next_command_id_++, code, clock_()};
  pending_.push_back(command);
  store_.enqueue(write::CommandQueued{command});
  hub_.publish("queue", queue_json_locked().dump());
  return command;
}

std::size_t RoverService::clear_commands() {
  std::lock_guard lock{mutex_};
  std::size_t cleared = pending_.size();
  pending_.clear();
  store_.enqueue(write::QueueCleared{clock_()});
  hub_.publish("queue", queue_json_locked().dump());
  return cleared;
}

std::optional<Command> RoverService::deliver_next(const std::string& peer) {
  std::lock_guard lock{mutex_};
  std::int64_t now = clock_();
  heard_locked(peer, now);
  if (pending_.empty()) return std::nullopt;
  Command command = pending_.front();
  pending_.pop_front();
  store_.enqueue(write::CommandDelivered{command.id, now, peer});
  nlohmann::json event = queue_json_locked();
  event["delivered"] = to_json(command);
  event["delivered"]["to"] = peer;
  hub_.publish("queue", event.dump());
  return command;
}

void RoverService::record_status(int code, const std::string& peer) {
  std::lock_guard lock{mutex_};
  Report report{ReportKind::status, code, clock_(), peer, 0, {}, {}};
  heard_locked(peer, report.at);
  last_status_ = report;
  add_report_locked(std::move(report));
}

void RoverService::record_rssi(int rssi, const std::string& peer) {
  std::lock_guard lock{mutex_};
  Report report{ReportKind::rssi, rssi, clock_(), peer, 0, {}, {}};
  heard_locked(peer, report.at);
  last_rssi_ = report;
  rssi_history_.push_back(report);
  if (rssi_history_.size() > history_limit) rssi_history_.pop_front();
  add_report_locked(std::move(report));
}

void RoverService::record_telemetry(std::int64_t nid, std::string ip, std::string app, std::int64_t data,
                                    const std::string& peer) {
  std::lock_guard lock{mutex_};
  Report report{ReportKind::telemetry, data, clock_(), peer, nid, std::move(ip), std::move(app)};
  add_report_locked(std::move(report));
}

std::int64_t RoverService::telemetry_value() {
  std::lock_guard lock{mutex_};
  return telemetry_value_;
}

void RoverService::set_telemetry_value(std::int64_t value) {
  std::lock_guard lock{mutex_};
  telemetry_value_ = value;
  store_.enqueue(write::TelemetrySet{value});
  hub_.publish("telemetry", nlohmann::json{{"value", value}}.dump());
}

void RoverService::heard_locked(const std::string& peer, std::int64_t now) {
  bool was_connected = last_heard_at_ != 0 && now - last_heard_at_ <= connected_window_ms_;
  last_heard_at_ = now;
  last_heard_peer_ = peer;
  store_.enqueue(write::RobotHeard{now, peer});
  if (!was_connected || now - last_heard_event_at_ >= heard_event_interval_ms) {
    last_heard_event_at_ = now;
    hub_.publish("heard", heard_json_locked(now).dump());
  }
}

void RoverService::add_report_locked(Report report) {
  store_.enqueue(write::ReportStored{report});
  nlohmann::json event = to_json(report);
  recent_.push_back(std::move(report));
  if (recent_.size() > recent_limit) recent_.pop_front();
  hub_.publish("report", event.dump());
}

nlohmann::json RoverService::queue_json_locked() const {
  nlohmann::json queue = nlohmann::json::array();
  for (const Command& c : pending_) queue.push_back(to_json(c));
  return {{"queue", std::move(queue)}};
}

nlohmann::json RoverService::heard_json_locked(std::int64_t now) const {
  bool connected = last_heard_at_ != 0 && now - last_heard_at_ <= connected_window_ms_;
  return {{"last_heard_at", last_heard_at_ == 0 ? nlohmann::json(nullptr) : nlohmann::json(last_heard_at_)},
          {"peer", last_heard_peer_},
          {"connected", connected},
          {"connected_window_ms", connected_window_ms_},
          {"server_time", now}};
}

nlohmann::json RoverService::queue_json() {
  std::lock_guard lock{mutex_};
  return queue_json_locked();
}

nlohmann::json RoverService::state_json() {
  std::lock_guard lock{mutex_};
  std::int64_t now = clock_();
  nlohmann::json recent = nlohmann::json::array();
  for (const Report& r : recent_) recent.push_back(to_json(r));
  nlohmann::json history = nlohmann::json::array();
  for (const Report& r : rssi_history_) history.push_back({{"value", r.value}, {"at", r.at}});
  return {
      {"seq", hub_.last_seq()},
      {"queue", queue_json_locked()["queue"]},
      {"robot", heard_json_locked(now)},
      {"last_status", last_status_ ? to_json(*last_status_) : nlohmann::json(nullptr)},
      {"last_rssi", last_rssi_ ? to_json(*last_rssi_) : nlohmann::json(nullptr)},
      {"rssi_history", std::move(history)},
      {"rssi_threshold", rssi_threshold},
      {"recent_reports", std::move(recent)},
      {"telemetry", {{"value", telemetry_value_}}},
  };
}

}  // namespace rover::web
