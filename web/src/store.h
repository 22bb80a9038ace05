// SQLite storage of commands, reports and settings. Writes go through one writer thread
// that commits whatever has queued up in one transaction, so a burst of robots costs
// one commit instead of one each; the request that caused a write never waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "records.h"

struct sqlite3;

namespace rover::web {

// What the database holds at start, for the in-memory state.
struct StoredState {
  std::vector<Command> pending;       // oldest first
  std::vector<Report> recent;         // oldest first, at most `recent_limit`
  std::vector<Report> rssi_history;   // oldest first, at most `history_limit`
  std::optional<Report> last_status;
  std::int64_t telemetry_value = 0;
  std::int64_t last_heard_at = 0;     // 0: never
  std::string last_heard_peer;
  std::int64_t next_command_id = 1;
};

namespace write {
struct CommandQueued { Command command; };
struct CommandDelivered { std::int64_t id; std::int64_t at; std::string peer; };
struct QueueCleared { std::int64_t at; };
struct ReportStored { Report report; };
struct TelemetrySet { std::int64_t value; };
struct RobotHeard { std::int64_t at; std::string peer; };
}  // namespace write

using Write = std::variant<write::CommandQueued, write::CommandDelivered, write::QueueCleared,
                           write::ReportStored, write::TelemetrySet, write::RobotHeard>;

class Store {
 public:
  // Opens (creating if needed) the database and its schema; throws std::runtime_error
  // with a message naming the file when it cannot.
  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  StoredState load(std::size_t recent_limit, std::size_t history_limit);

  void enqueue(Write w);
  // Returns once everything enqueued before the call is committed.
  void flush();

 private:
  void writer_loop(std::stop_token stop);
  void commit(std::vector<Write>& batch);

  sqlite3* db_ = nullptr;
  std::mutex mutex_;  // guards the fields below and reads on db_ from other threads
  std::condition_variable_any wake_;
  std::condition_variable committed_cv_;
  std::vector<Write> pending_;
  std::uint64_t enqueued_ = 0;
  std::uint64_t committed_ = 0;
  std::mutex db_mutex_;  // one user of the connection at a time
  std::jthread writer_;
};

}  // namespace rover::web
