// What rover-web knows about its robots and what the operator asked of them: per robot the
// command queue, the last reports, the contact and a coverage search under way, kept in
// memory for immediate answers (with a store that other instances share, a fetch takes
// its command in the database and the memory follows the others' changes). Every change
// is written to the database first and takes effect (in memory, on the event stream, in
// the answer) only once it is committed, so an answer never claims more than the disk
// holds; a change the store refused is reported as such. The history the page shows is read back from the database.
//
// Each change calls back (on the store's writer thread) once its outcome is known.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "event_hub.h"
#include "records.h"
#include "protocol/command_code.h"
#include "robot_cadence.h"
#include "robot_list.h"
#include "store.h"
#include "wall_clock.h"

namespace rover::web {

inline constexpr int first_command_code = protocol::kFirstCommandCode;
inline constexpr int last_command_code = protocol::kLastCommandCode;
inline constexpr int rssi_threshold = -50;

// The outcome of a change to a command queue or of a fetch.
struct CommandOutcome {
  WriteResult stored;              // failed: nothing changed
  std::optional<Command> command;  // the command queued or delivered; none: nothing to deliver
  bool queue_full = false;         // refused: the queue already holds pending_limit commands
  std::size_t cleared = 0;         // commands a clear or an emergency stop dropped
};
using CommandDone = std::function<void(const CommandOutcome&)>;
using WriteDone = std::function<void(const WriteResult&)>;

// The robot an operator's request is about, or why there is none.
struct RobotChoice {
  std::string key;
  int status = 0;  // 0: chosen; else the HTTP status to refuse with
  std::string error;
};

struct ServiceSettings {
  std::int64_t connected_window_ms = 30'000;
  bool fleet = false;  // robots keyed by source address; else one robot
  // A fleet's robot not heard for this long, with nothing queued, leaves the list (its
  // history stays): a stray address does not stay a robot for ever.
  std::int64_t retire_after_ms = 24 * 3600 * 1000;
};

// The outcome of a stop for the whole fleet, one transaction for all.
struct StopAllOutcome {
  WriteResult stored;
  std::size_t robots = 0;   // robots that got the stop
  std::size_t cleared = 0;  // pending commands dropped, all robots together
  // The earliest and latest expected fetch of the stops; robots whose fetch cannot be
  // foreseen (searching, or no fetch yet) are counted apart.
  std::int64_t first_expected_at = 0, last_expected_at = 0;
  std::size_t unforeseen = 0;
};

class RoverService {
 public:
  static constexpr std::size_t recent_limit = 50;
  static constexpr std::size_t history_limit = 240;
  static constexpr std::size_t delivered_limit = 50;
  static constexpr std::size_t search_limit = 20;
  // A robot takes one command every 12 s or more: a longer queue is an operator's mistake.
  static constexpr std::size_t pending_limit = 100;
  // Requests that go back to an address within this long of leaving it come from two
  // robots (or more); the page is told so until this long after the last time.
  static constexpr std::int64_t alternating_window_ms = 5 * 60'000;

  RoverService(Store& store, EventHub& hub, ServiceSettings settings, WallClock clock = system_now_ms);
  ~RoverService();
  RoverService(const RoverService&) = delete;
  RoverService& operator=(const RoverService&) = delete;

  bool fleet() const { return settings_.fleet; }
  // The key of the robot behind a source address.
  std::string robot_key(const std::string& peer) const;
  // `requested`: the robot an operator's request names, if any. Without a fleet, the one
  // robot; with one, a robot that has been heard from, which the request must name.
  RobotChoice choose_robot(const std::optional<std::string>& requested);

  // The robot's fetch: the oldest pending command, marked delivered on disk before the
  // outcome is given (a crash in between loses that command instead of driving twice).
  void deliver_next(const std::string& peer, CommandDone done);

  void record_status(int code, const std::string& peer, WriteDone done);
  void record_rssi(int rssi, const std::string& peer, WriteDone done);
  void record_telemetry(std::int64_t nid, std::string ip, std::string app, std::int64_t data, const std::string& peer,
                        WriteDone done);

  void queue_command(const std::string& robot, int code, CommandDone done);
  void clear_commands(const std::string& robot, CommandDone done);
  // Drops every pending command and queues a stop in their place, so the robot's next
  // fetch gets the stop.
  void emergency_stop(const std::string& robot, CommandDone done);
  // The emergency stop for every robot of the list in one transaction.
  void stop_all(std::function<void(const StopAllOutcome&)> done);
  // The operator's name for a robot (empty: none).
  void name_robot(const std::string& robot, std::string name, WriteDone done);

  // The value the telemetry feed answers.
  std::int64_t telemetry_value();
  void set_telemetry_value(std::int64_t value, WriteDone done);

  StoreHealth storage();
  // Everything the page shows about one robot (in a fleet, the first robot when none is
  // named, or none at all before the first contact).
  nlohmann::json state_json(const std::optional<std::string>& robot = std::nullopt);
  nlohmann::json queue_json(const std::string& robot = std::string{single_robot_key});
  // A page of the robot list, sorted and filtered, with the fleet's counts by state.
  nlohmann::json robots_json(const RobotListQuery& query = {});
  // The fleet's counts by state, and a number that changes whenever any robot's does.
  nlohmann::json fleet_summary_json();
  nlohmann::json history_json(const std::string& robot);
  // A robot's reports and commands (with their delivery and confirmation) in [from, to).
  static constexpr std::size_t range_limit = 100'000;
  nlohmann::json history_range_json(const std::string& robot, std::int64_t from, std::int64_t to);
  // The same as CSV, one row per report or command.
  std::string history_csv(const std::string& robot, std::int64_t from, std::int64_t to);

 private:
  struct RobotState {
    std::string key;
    std::deque<Command> pending;  // committed, oldest first
    std::size_t queuing = 0;      // queued commands not yet committed
    std::uint64_t clears = 0;     // clears committed: a failed delivery returns only if none came since
    std::optional<Report> last_status;
    std::optional<Report> last_rssi;
    std::optional<Command> last_delivered;
    std::int64_t last_heard_at = 0;
    std::string last_heard_peer;
    std::int64_t last_heard_event_at = 0;
    // Requests that went back to an address after another one: two robots (or more) drive
    // this one; a robot whose address changed never goes back.
    std::string previous_peer;
    std::int64_t previous_peer_at = 0;
    std::array<std::string, 2> alternating{};
    std::int64_t alternating_since = 0, alternating_at = 0;
    std::int64_t last_heard_written_at = 0;
    std::optional<CoverageSearch> search;  // under way: the robot moves on its own
    RobotCadence cadence;                  // when it will fetch next, from its own requests
    std::string name;                      // the operator's name for it
    std::int64_t created_at = 0;           // first known (heard, or loaded) in this run
    std::array<unsigned char, 17> address_order{};  // the list's order of its key
  };
  void retire_locked(std::int64_t now);
  nlohmann::json summary_counts_locked(std::int64_t now) const;
  // Marks the delivered ones of `commands` (oldest first) that were sent but not confirmed.
  void mark_unconfirmed(const std::string& robot, std::vector<Command>& commands);

  RobotState& robot_locked(const std::string& key);
  void heard_locked(RobotState& robot, const std::string& peer, std::int64_t now, bool force_event = false);
  // The robot's request at `now` was not the motor report confirming its last delivery.
  void not_confirmed_locked(RobotState& robot, std::int64_t now);
  // The forecast changed: the page's countdowns and the robot's state follow it.
  void cadence_changed_locked(RobotState& robot, std::int64_t now);
  // "never", "searching", "connected", "late" or "offline".
  const char* connection_state_locked(const RobotState& robot, std::int64_t now) const;
  void end_search_locked(RobotState& robot, const char* how);
  void take_next(const std::string& key, const std::string& peer, int attempts_left, CommandDone done);
  // With a shared store: the database's oldest pending command, taken there.
  void take_next_shared(const std::string& key, const std::string& peer, CommandDone done);
  void follow_elsewhere(const ChangesElsewhere& changes);
  void follow_robot_locked(const std::string& key, StoredRobot& stored, std::int64_t now);
  void follow_request_locked(const RequestElsewhere& request);
  void store_report(Report report, std::vector<Write> extra, WriteDone done);
  void publish_locked(const std::string& type, nlohmann::json data);
  // An event about `robot` whose data is built only if a listener follows it.
  template <class Build>
  void publish_locked(const char* type, const std::string& robot, Build&& build);
  nlohmann::json queue_json_locked(const RobotState& robot) const;
  nlohmann::json robot_json_locked(const RobotState& robot, std::int64_t now) const;
  nlohmann::json robot_summary_locked(const RobotState& robot, std::int64_t now) const;
  nlohmann::json storage_json_locked() const;

  Store& store_;
  EventHub& hub_;
  ServiceSettings settings_;
  WallClock clock_;

  std::mutex mutex_;
  std::map<std::string, RobotState> robots_;
  std::int64_t telemetry_value_ = 0;
  StoreHealth storage_;
  std::int64_t last_retire_sweep_ = 0;
  std::uint64_t fleet_version_ = 0;  // counts changes to any robot
};

}  // namespace rover::web
