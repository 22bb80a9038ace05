// What the page reads of the service: its state, a robot's queue, the robot list and the
// history, as JSON.
#include "rover_service.h"

#include "address_range.h"
#include "records_json.h"

namespace rover::web {

namespace {
using nlohmann::json;

// An absent report becomes JSON null, so the page finds the field either way.
json or_null(const std::optional<Report>& report) { return report ? to_json(*report) : json(nullptr); }

json cadence_json(const CadenceForecast& f, std::int64_t last_fetch_at) {
  // A time of 0 stands for "not known" in these fields and goes out as null, since the page would
  // otherwise read it as a date in 1970. interval_ms is a length, not a time, and passes as it is.
  auto time_or_null = [](std::int64_t t) { return t == 0 ? json(nullptr) : json(t); };
  return {{"activity", to_string(f.activity)},
          {"next_fetch_at", time_or_null(f.next_fetch_at)},
          {"interval_ms", f.interval_ms},
          {"late_at", time_or_null(f.late_at)},
          {"offline_at", time_or_null(f.offline_at)},
          {"measured", f.measured},
          {"last_fetch_at", time_or_null(last_fetch_at)}};
}
}  // namespace

// Each queued command with when the robot is expected to fetch it: the next fetch for the
// first, a cycle of each command ahead later for the others; none while it searches.
json RoverService::queue_json_locked(const RobotState& robot) const {
  std::vector<int> codes;
  codes.reserve(robot.pending.size());
  for (const Command& c : robot.pending) codes.push_back(c.code);
  // Runs parallel to robot.pending: entry i belongs to command i, which the loop below relies on
  // when it indexes both. A 0 means no fetch can be foretold.
  const std::vector<std::int64_t> expected = robot.cadence.expected_fetches(codes);
  const std::int64_t margin = robot.cadence.overdue_margin_ms();
  const bool searching = robot.cadence.forecast().activity == RobotActivity::searching;
  json queue = json::array();
  for (std::size_t i = 0; i < robot.pending.size(); ++i) {
    json c = to_json(robot.pending[i]);
    c["expected_at"] = expected[i] == 0 ? json(nullptr) : json(expected[i]);
    // The margin is added to a known time alone: 60000 with a margin of 5000 gives 65000, but 0
    // must stay null and not turn into 5000.
    c["overdue_at"] = expected[i] == 0 ? json(nullptr) : json(expected[i] + margin);
    c["waits_for_search"] = searching;
    queue.push_back(std::move(c));
  }
  return {{"robot", robot.key}, {"queue", std::move(queue)}};
}

// The order of the tests decides: never heard comes first, then a search, which hides lateness,
// then the forecast. It returns string literals, so callers may keep views of the result. The
// caller holds mutex_.
const char* RoverService::connection_state_locked(const RobotState& robot, std::int64_t now) const {
  if (robot.last_heard_at == 0) return "never";
  const CadenceForecast f = robot.cadence.forecast();
  // Either sign is enough: the cadence's own finding, or a search recorded on the robot.
  if (f.activity == RobotActivity::searching || robot.search) return "searching";
  // Without a forecast the fixed window decides, its end included: heard at 10000 with a window of
  // 5000, the robot is connected at 15000 and offline at 15001.
  if (f.offline_at == 0) return now - robot.last_heard_at <= settings_.connected_window_ms ? "connected" : "offline";
  // Tested before late_at, because a robot past its offline time is normally past its late time
  // too and would be reported as merely late.
  if (now >= f.offline_at) return "offline";
  if (now >= f.late_at) return "late";
  return "connected";
}

json RoverService::robot_json_locked(const RobotState& robot, std::int64_t now) const {
  const std::string state = connection_state_locked(robot, now);
  // A late robot still counts as connected. "searching" says nothing about when the robot was last
  // heard, so there the window is checked as well: last heard 8000 ms ago with a window of 5000,
  // it is searching but not connected.
  bool connected = state == "connected" || state == "late" ||
                   (state == "searching" && now - robot.last_heard_at <= settings_.connected_window_ms);
  json search = nullptr;
  if (robot.search) search = {{"started_at", robot.search->started_at}, {"start_value", robot.search->start_value}};
  // Addresses are shown only while the last alternation is recent; 0 means none was seen, and
  // afterwards the stored list stays but is sent as null.
  const bool alternating = robot.alternating_at != 0 && now - robot.alternating_at <= alternating_window_ms;
  return {{"key", robot.key},
          {"last_heard_at", robot.last_heard_at == 0 ? json(nullptr) : json(robot.last_heard_at)},
          {"peer", robot.last_heard_peer},
          {"connected", connected},
          {"connected_window_ms", settings_.connected_window_ms},
          {"server_time", now},
          {"search", std::move(search)},
          {"state", state},
          {"name", robot.name},
          {"cadence", cadence_json(robot.cadence.forecast(), robot.cadence.last_fetch_at())},
          {"shared_since", robot.cadence.shared_since() == 0 ? json(nullptr) : json(robot.cadence.shared_since())},
          {"addresses", alternating ? json{{"since", robot.alternating_since},
                                           {"last_at", robot.alternating_at},
                                           {"peers", robot.alternating}}
                                    : json(nullptr)}};
}

// The short form for a row of the list: the queue is only counted and the search is a yes or no.
// The rule for "connected" is the same as in robot_json_locked, and the two must change together
// or the list and the robot's own view disagree.
json RoverService::robot_summary_locked(const RobotState& robot, std::int64_t now) const {
  const std::string state = connection_state_locked(robot, now);
  bool connected = state == "connected" || state == "late" ||
                   (state == "searching" && now - robot.last_heard_at <= settings_.connected_window_ms);
  return {{"key", robot.key},
          {"last_heard_at", robot.last_heard_at == 0 ? json(nullptr) : json(robot.last_heard_at)},
          {"connected", connected},
          {"state", state},
          {"name", robot.name},
          {"peer", robot.last_heard_peer},
          {"pending", robot.pending.size()},
          {"searching", robot.search.has_value()}};
}

json RoverService::storage_json_locked() const { return to_json(storage_); }

// Takes mutex_ itself, unlike the _locked functions, which expect it held. An unknown key is
// answered with an empty queue, not an error.
json RoverService::queue_json(const std::string& key) {
  std::lock_guard lock{mutex_};
  auto it = robots_.find(key);
  if (it == robots_.end()) return {{"robot", key}, {"queue", json::array()}};
  return queue_json_locked(it->second);
}

json RoverService::summary_counts_locked(std::int64_t now) const {
  std::map<std::string_view, std::int64_t> by_state;
  for (const auto& [key, robot] : robots_) ++by_state[connection_state_locked(robot, now)];
  // Each state starts at 0, so one that no robot is in still appears in the answer.
  json counts = {{"connected", 0}, {"late", 0}, {"offline", 0}, {"searching", 0}, {"never", 0}};
  for (const auto& [state, n] : by_state) counts[std::string{state}] = n;
  return counts;
}

json RoverService::robots_json(const RobotListQuery& query) {
  std::lock_guard lock{mutex_};
  const std::int64_t now = clock_();
  // Sweeps only if the last one is at least a second old, so frequent requests do not each pay for
  // it. It comes before the entries are gathered, so the list and the counts describe the same
  // robots.
  if (now - last_retire_sweep_ >= 1000) retire_locked(now);
  std::vector<RobotListEntry> entries;
  entries.reserve(robots_.size());
  json counts = {{"connected", 0}, {"late", 0}, {"offline", 0}, {"searching", 0}, {"never", 0}};
  std::map<std::string_view, std::int64_t> by_state;
  for (const auto& [key, robot] : robots_) {
    RobotListEntry e;
    e.key = key;
    e.name = robot.name;
    e.state = connection_state_locked(robot, now);
    e.last_heard_at = robot.last_heard_at;
    e.address = robot.address_order;
    ++by_state[e.state];
    entries.push_back(e);
  }
  // Counted over the whole fleet, before the query narrows the list.
  for (const auto& [state, n] : by_state) counts[std::string{state}] = n;
  const std::size_t matched = arrange_robot_list(entries, query);
  json list = json::array();
  // The entries that match are taken to stand first, in list order. With 45 matched, offset 40 and
  // limit 20, indices 40 to 44 are sent; an offset of 45 or more gives an empty list.
  for (std::size_t i = query.offset; i < matched && i < query.offset + query.limit; ++i) {
    // Only the robots of this page are turned into JSON. The lock has been held since the keys
    // were read, so at() finds each one.
    list.push_back(robot_summary_locked(robots_.at(std::string{entries[i].key}), now));
  }
  return {{"fleet", settings_.fleet},
          {"robots", std::move(list)},
          {"count", robots_.size()},
          {"matched", matched},
          {"offset", query.offset},
          {"counts", std::move(counts)},
          {"version", fleet_version_},
          {"server_time", now},
          {"connected_window_ms", settings_.connected_window_ms},
          {"retire_after_ms", settings_.retire_after_ms}};
}

json RoverService::fleet_summary_json() {
  std::lock_guard lock{mutex_};
  const std::int64_t now = clock_();
  if (now - last_retire_sweep_ >= 1000) retire_locked(now);
  return {{"count", robots_.size()}, {"counts", summary_counts_locked(now)}, {"version", fleet_version_},
          {"server_time", now}};
}

// Sent, not confirmed: a later fetch came with no motor report for it; for the last one,
// what the robot sent since says so.
void RoverService::mark_unconfirmed(const std::string& key, std::vector<Command>& commands) {
  Command* previous = nullptr;
  for (Command& c : commands) {
    // A command not yet delivered neither marks the one before it nor gets marked.
    if (c.delivered_at == 0) continue;
    // Relies on the commands being in order of delivery, oldest first: if A went out at 1000
    // unconfirmed and B at 3000, the fetch that took B marks A with 3000.
    if (previous && previous->confirmed_at == 0) previous->unconfirmed_at = c.delivered_at;
    previous = &c;
  }
  // What is left is the last delivered command, which has no later one to mark it. The lock is
  // taken only if it is still open.
  if (!previous || previous->confirmed_at != 0) return;
  std::lock_guard lock{mutex_};
  auto it = robots_.find(key);
  if (it == robots_.end()) return;
  const RobotState& robot = it->second;
  // The list was read before the lock, so the robot may have been sent a newer command since; the
  // ids must agree before its mark is copied.
  if (robot.last_delivered && robot.last_delivered->id == previous->id) {
    previous->unconfirmed_at = robot.last_delivered->unconfirmed_at;
  }
  // A signal report from after the delivery also shows that the robot went on: delivered at 5000,
  // a report at 7000 marks it with 7000, while one at 4000 says nothing.
  if (previous->unconfirmed_at == 0 && robot.last_rssi && robot.last_rssi->at > previous->delivered_at) {
    previous->unconfirmed_at = robot.last_rssi->at;
  }
}

json RoverService::history_json(const std::string& key) {
  json delivered = json::array(), searches = json::array();
  // The store is read without holding mutex_; mark_unconfirmed takes it briefly by itself, so the
  // caller must not hold it here.
  std::vector<Command> commands = store_.delivered_commands(key, delivered_limit);
  mark_unconfirmed(key, commands);
  for (const Command& c : commands) delivered.push_back(to_json(c));
  for (const Report& r : store_.search_reports(key, search_limit)) searches.push_back(to_json(r));
  return {{"robot", key}, {"delivered", std::move(delivered)}, {"searches", std::move(searches)}};
}

json RoverService::state_json(const std::optional<std::string>& requested) {
  // The sequence number first: whatever the reads below miss came after it, and the
  // page skips what it already has by id.
  const std::uint64_t seq = hub_.last_seq();
  std::optional<std::string> key;
  {
    // Held just to choose the key, then released: the store reads, history_json and robots_json
    // below run without it, and the last two lock it themselves.
    std::lock_guard lock{mutex_};
    if (requested) {
      std::string k = settings_.fleet ? canonical_address(*requested) : *requested;
      // A requested robot that is not known leaves the key empty; the first robot is not put in
      // its place.
      if (robots_.contains(k)) key = k;
    } else if (!robots_.empty()) {
      // The first in the list's own order (127.0.0.2 before 127.0.0.10).
      key = settings_.fleet ? std::min_element(robots_.begin(), robots_.end(), [](const auto& a, const auto& b) {
                                return a.second.address_order < b.second.address_order;
                              })->first
                            : std::string{single_robot_key};
    }
  }
  json recent = json::array(), history = json::array();
  if (key) {
    for (const Report& r : store_.recent_reports(*key, recent_limit)) recent.push_back(to_json(r));
    for (const Report& r : store_.rssi_history(*key, history_limit)) history.push_back(to_json(r));
  }
  // Without a key the same two arrays are there, empty, for the moves at the end.
  json history_parts = key ? history_json(*key) : json{{"delivered", json::array()}, {"searches", json::array()}};
  RobotListQuery first_page;
  first_page.limit = 20;
  json robots = robots_json(first_page);  // the first page; the page asks for the others

  std::lock_guard lock{mutex_};
  const std::int64_t now = clock_();
  const RobotState* robot = nullptr;
  if (key) {
    // Looked up anew, as the robot may have been retired while the lock was free, even by the
    // sweep in robots_json. Its live fields are then null and its queue empty, though the reports
    // already read are still sent.
    auto it = robots_.find(*key);
    if (it != robots_.end()) robot = &it->second;
  }
  return {
      {"seq", seq},
      {"fleet", settings_.fleet},
      {"robots", std::move(robots["robots"])},
      {"robot_key", robot ? json(robot->key) : json(nullptr)},
      {"queue", robot ? queue_json_locked(*robot)["queue"] : json::array()},
      {"robot", robot ? robot_json_locked(*robot, now) : json(nullptr)},
      {"last_status", robot ? or_null(robot->last_status) : json(nullptr)},
      {"last_rssi", robot ? or_null(robot->last_rssi) : json(nullptr)},
      {"rssi_history", std::move(history)},
      {"rssi_threshold", rssi_threshold},
      {"recent_reports", std::move(recent)},
      {"delivered", std::move(history_parts["delivered"])},
      {"searches", std::move(history_parts["searches"])},
      {"telemetry", {{"value", telemetry_value_}}},
      {"storage", storage_json_locked()},
      {"server_time", now},
      {"connected_window_ms", settings_.connected_window_ms},
  };
}

}  // namespace rover::web
