// Storage of commands, reports and settings, in SQLite (embedded, one machine) or in
// PostgreSQL (shared by several instances). Writes are submitted in groups, each
// committed whole or not at all, and the submitter learns which once it is known: an
// answer that says "stored" can wait for it. One writer thread commits whatever groups
// have queued up while the previous commit ran (group commit), so a burst of robots costs
// one commit instead of one each, without a wait added to a lone write. Reads (a page's
// history) go through a connection of their own and do not wait for the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "records.h"
#include "wall_clock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rover::web {

// What the database holds about one robot at start.
struct StoredRobot {
  std::vector<Command> pending;  // oldest first
  std::optional<Report> last_status;
  std::optional<Report> last_rssi;
  std::optional<Command> last_delivered;
  std::int64_t last_heard_at = 0;  // 0: never
  std::string last_heard_peer;
  std::string name;  // the operator's name for it; empty: none
};

// What the database holds at start, for the in-memory state.
struct StoredState {
  std::map<std::string, StoredRobot> robots;
  std::int64_t telemetry_value = 0;
};

namespace write {
// Its id is the database's. `pending_limit` (0: none): refused, as a conflict, when the
// robot already has that many pending commands in the database; a store that no other
// process shares leaves the check to its one instance's memory and ignores it.
struct CommandQueued {
  Command command;
  std::size_t pending_limit = 0;
};
struct CommandDelivered { std::int64_t id; std::int64_t at; std::string peer; };
struct CommandConfirmed { std::int64_t id; std::int64_t at; };
struct QueueCleared { std::string robot; std::int64_t at; };
struct ReportStored { Report report; };     // its id is the database's
struct TelemetrySet { std::int64_t value; };
struct RobotHeard { std::string robot; std::int64_t at; std::string peer; };
struct RobotNamed { std::string robot; std::string name; };  // an empty name removes it
// The robot's oldest pending command, marked delivered in the database itself, so that of
// several instances sharing it only one gets it; none when nothing is pending.
struct NextCommandDelivered {
  std::string robot;
  std::int64_t at;
  std::string peer;
};
}  // namespace write

using Write = std::variant<write::CommandQueued, write::CommandDelivered, write::CommandConfirmed, write::QueueCleared,
                           write::ReportStored, write::TelemetrySet, write::RobotHeard, write::RobotNamed,
                           write::NextCommandDelivered>;

// A robot's request that another process served, as its notice tells: what this
// instance's memory needs of it (contact, cadence, search, reports) comes without a read.
struct RequestElsewhere {
  enum class Kind { fetch, report, contact, confirmed };
  Kind kind = Kind::contact;
  std::string robot;
  std::int64_t at = 0;
  std::string peer;
  std::optional<Command> command;  // fetch: the command it took, if any; confirmed: which
  std::optional<Report> report;    // report: as stored
};

// What other processes sharing the store changed, as their notices tell.
struct ChangesElsewhere {
  std::vector<RequestElsewhere> requests;  // in the order they were committed
  std::vector<std::string> robots;         // the robots whose queue or name changed: to be read again
  bool settings = false;
  // Notices may have been missed (the listening connection was lost): every robot may
  // have changed, `robots` are those the database knows.
  bool everything = false;
};

// The outcome of one group: committed; or not, because what it changes was changed
// before it (a delivery of a command cleared meanwhile: the store works); or not, with
// the database's reason.
struct WriteResult {
  enum class Status { committed, conflict, failed };
  Status status = Status::committed;
  std::string error;
  std::vector<std::int64_t> ids;  // committed: the ids of the group's new rows, in order
  std::optional<Command> delivered;  // committed: the command a NextCommandDelivered took, if any
  bool ok() const { return status == Status::committed; }
};
// Runs on the writer thread once the group's outcome is known; it must not block.
using Committed = std::function<void(const WriteResult&)>;

struct StoreOptions {
  // How long a write waits for a lock another process holds before it fails.
  std::chrono::milliseconds busy_timeout{2000};
  // A cap on the database's size in pages (0: none); a write beyond it fails as a full disk does.
  std::int64_t max_pages = 0;
  // Each commit is flushed to the disk before it counts (SQLite's synchronous=FULL). Off
  // (NORMAL), a commit survives a crash of rover-web but not of the machine, and costs
  // no flush.
  bool flush_each_commit = true;
  // Reports older than this, or beyond this many per robot (newest kept), are deleted at
  // open and once a minute; 0: no such limit. The newest report of each kind per robot
  // always stays. (rover-web's own defaults are in its options.)
  std::int64_t keep_reports_ms = 0;
  std::int64_t keep_reports_per_robot = 0;
  // The write-ahead log is checkpointed, and its file cut back, once it holds more than
  // this or a quarter of the database, whichever is larger (each checkpoint costs flushes:
  // at 256 KiB they held the writer up to tenfold under a busy disk).
  std::int64_t wal_checkpoint_bytes = 1024 * 1024;
};

// What both stores share: the queue of groups, the writer thread that commits them, the
// store's health. An implementation opens its connections, then starts the writer; it
// stops the writer before it closes them.
class Store {
 public:
  virtual ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // `robot_filter`: only robots this returns true for.
  virtual StoredState load(const std::function<bool(const std::string&)>& robot_filter) = 0;

  // One group, committed whole or not at all, after every group submitted before it.
  void submit(std::vector<Write> group, Committed done = {});
  void submit(Write w, Committed done = {}) {
    std::vector<Write> group;
    group.push_back(std::move(w));
    submit(std::move(group), std::move(done));
  }
  // Returns once everything submitted before the call has its outcome.
  void flush();

  StoreHealth health() const;
  // Called on the writer thread whenever the store starts or stops failing. Set it before
  // the first submit.
  void on_health_change(std::function<void(const StoreHealth&)> listener);

  // Other processes write the same data (several instances on one database): the queues'
  // truth is the database's, and their changes are announced to on_change_elsewhere.
  virtual bool shared() const { return false; }
  // Called (on a thread of the store's) with what another process changed; an empty
  // function stops the calls, and returns only once none is running.
  virtual void on_change_elsewhere(std::function<void(const ChangesElsewhere&)>) {}
  // What load() gives, for these robots only (and the settings).
  virtual StoredState load_robots(const std::vector<std::string>& robots);

  // Newest last, at most `limit`.
  virtual std::vector<Report> recent_reports(const std::string& robot, std::size_t limit) = 0;
  virtual std::vector<Report> rssi_history(const std::string& robot, std::size_t limit) = 0;
  // RSSI reports that ended a coverage search, newest last.
  virtual std::vector<Report> search_reports(const std::string& robot, std::size_t limit) = 0;
  // Commands the robot fetched, newest last.
  virtual std::vector<Command> delivered_commands(const std::string& robot, std::size_t limit) = 0;
  // A robot's reports, and the commands queued for it, within [from, to) (milliseconds
  // since the Unix epoch), oldest first, at most `limit` of each.
  virtual std::vector<Report> reports_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                              std::size_t limit) = 0;
  virtual std::vector<Command> commands_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                                std::size_t limit) = 0;

 protected:
  struct Group {
    std::vector<Write> writes;
    Committed done;
  };
  Store(StoreOptions options, WallClock clock) : clock_(std::move(clock)), options_(options) {}
  void start_writer();
  // Stops the writer once what was submitted is written.
  void stop_writer();
  // The outcome of each group of the batch, in order; on the writer thread.
  virtual std::vector<WriteResult> commit(std::vector<Group>& batch) = 0;
  // Whether the other instances' changes are heard here (with a shared store), for the health.
  void note_others_heard(bool heard, const std::string& error = {});
  // Deletes the reports beyond the retention limits; on the writer thread, between batches.
  virtual void prune() = 0;

  WallClock clock_;
  StoreOptions options_;

 private:
  void writer_loop(std::stop_token stop);
  void note_outcome(const std::vector<WriteResult>& results);

  std::int64_t last_prune_ = 0;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any wake_;
  std::condition_variable committed_cv_;
  std::vector<Group> pending_;
  std::uint64_t submitted_ = 0;
  std::uint64_t finished_ = 0;
  StoreHealth health_;
  std::int64_t last_health_report_ = 0;
  std::function<void(const StoreHealth&)> health_listener_;
  std::jthread writer_;
};

// The embedded store: one SQLite file in WAL mode.
class SqliteStore final : public Store {
 public:
  // Opens (creating if needed) the database and its schema, bringing an older schema up
  // to date; throws std::runtime_error with a message naming the file when it cannot.
  explicit SqliteStore(const std::filesystem::path& file, StoreOptions options = {}, WallClock clock = system_now_ms);
  ~SqliteStore() override;

  StoredState load(const std::function<bool(const std::string&)>& robot_filter) override;
  std::vector<Report> recent_reports(const std::string& robot, std::size_t limit) override;
  std::vector<Report> rssi_history(const std::string& robot, std::size_t limit) override;
  std::vector<Report> search_reports(const std::string& robot, std::size_t limit) override;
  std::vector<Command> delivered_commands(const std::string& robot, std::size_t limit) override;
  std::vector<Report> reports_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                      std::size_t limit) override;
  std::vector<Command> commands_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                        std::size_t limit) override;

 private:
  struct Statements;

  std::vector<WriteResult> commit(std::vector<Group>& batch) override;
  void prune() override;
  bool apply(const Write& w, std::map<std::string, write::RobotHeard>& heard, WriteResult& result);
  // The WAL's size in pages after a commit: asks for a checkpoint once it outgrows the data.
  static int on_wal_commit(void* store, sqlite3* db, const char* name, int pages);
  // Checkpoints run on a connection and thread of their own: a commit, and the answers
  // waiting for it, does not wait for a checkpoint's writes and flushes. Only a log that
  // has grown a quarter past its limit holds the writer until a checkpoint has run.
  void checkpoint_loop(std::stop_token stop);
  void wait_for_log_room();
  void size_log_limit(sqlite3* db);
  std::vector<Report> read_reports(const char* sql, const std::string& robot, std::size_t limit);

  sqlite3* db_ = nullptr;          // the writer's connection
  sqlite3* read_ = nullptr;        // the readers' connection
  sqlite3* checkpoint_ = nullptr;  // the checkpointer's connection
  std::unique_ptr<Statements> statements_;
  std::mutex read_mutex_;  // one reader on read_ at a time

  std::atomic<std::int64_t> log_pages_{0};        // after the last commit
  std::atomic<std::int64_t> log_limit_pages_{0};  // a checkpoint is asked for beyond it
  std::mutex checkpoint_mutex_;
  std::condition_variable_any checkpoint_wake_;
  std::condition_variable checkpoint_done_;
  bool checkpoint_wanted_ = false;
  std::uint64_t checkpoints_started_ = 0, checkpoints_ = 0;  // one at a time, in order
  std::jthread checkpointer_;
};

}  // namespace rover::web
