// The shared store: PostgreSQL through libpq, for several rover-web instances on one
// database. The queues live in the database: a fetch takes the oldest pending command
// there with one UPDATE whose row lock other instances skip, so a command goes to one
// fetch at most whichever instance serves it; ids are the database's identities. The
// schema's triggers notify the robot of every changed row (NOTIFY, delivered with the
// commit or not at all), and a connection of the store's own listens for the other
// instances' notices.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "store.h"

typedef struct pg_conn PGconn;

namespace rover::web {

// A libpq connection string or URI with its password left out, for messages.
std::string redacted_address(const std::string& conninfo);

class PostgresStore final : public Store {
 public:
  // `conninfo`: a libpq URI (postgresql://USER@HOST:PORT/DATABASE) or key=value string.
  // Creates the schema when missing; throws std::runtime_error with libpq's reason (and
  // the address without its password) when it cannot.
  explicit PostgresStore(std::string conninfo, StoreOptions options = {}, WallClock clock = system_now_ms);
  ~PostgresStore() override;

  bool shared() const override { return true; }
  void on_change_elsewhere(std::function<void(const ChangesElsewhere&)> listener) override;

  StoredState load(const std::function<bool(const std::string&)>& robot_filter) override;
  StoredState load_robots(const std::vector<std::string>& robots) override;
  std::vector<Report> recent_reports(const std::string& robot, std::size_t limit) override;
  std::vector<Report> rssi_history(const std::string& robot, std::size_t limit) override;
  std::vector<Report> search_reports(const std::string& robot, std::size_t limit) override;
  std::vector<Command> delivered_commands(const std::string& robot, std::size_t limit) override;
  std::vector<Report> reports_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                      std::size_t limit) override;
  std::vector<Command> commands_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                        std::size_t limit) override;

 private:
  std::vector<WriteResult> commit(std::vector<Group>& batch) override;
  // The batch in one round trip; none when a statement was refused (rolled back, to be run
  // again one by one) or a group could not be undone on its own.
  std::optional<std::vector<WriteResult>> commit_pipelined(std::vector<Group>& batch);
  std::vector<WriteResult> commit_one_by_one(std::vector<Group>& batch);
  void prune() override;
  // The writer's connection, reconnected (with its session settings) if it was lost.
  bool writer_connected(std::string& error);
  void listen_loop(std::stop_token stop, PGconn* conn);
  // The listening connection back after a loss, listening again; false on a stop or a failure.
  bool relisten(std::stop_token stop, PGconn* conn, std::string& error);
  void tell_listener(const ChangesElsewhere& changes);
  // One notice of the schema's triggers, added to `changes`.
  static void read_notice(std::string_view payload, ChangesElsewhere& changes);
  StoredState load_where(const std::vector<std::string>* robots,
                         const std::function<bool(const std::string&)>& robot_filter);
  std::vector<Report> read_reports(const std::string& sql, const std::vector<std::string>& params);
  std::vector<Command> read_commands(const std::string& sql, const std::vector<std::string>& params);

  std::string conninfo_;
  PGconn* db_ = nullptr;    // the writer's
  PGconn* read_ = nullptr;  // the readers'
  std::mutex read_mutex_;   // one reader on read_ at a time
  // The writer's server process: its own notices are not news to this instance.
  std::atomic<int> writer_pid_{0};
  std::mutex listener_mutex_;  // held while the listener runs
  std::function<void(const ChangesElsewhere&)> listener_;
  std::jthread listen_thread_;
};

}  // namespace rover::web
