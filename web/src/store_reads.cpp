// The SQLite store's reads, on the readers' connection: the state at start, and the history the
// page shows.
#include "store.h"

#include "query_value.h"
#include "store_sqlite.h"

namespace rover::web {

using namespace sqlite;

// Queries run on read_ with read_mutex_ held throughout, and rows become Command or Report objects
// through command_from and report_from. load() runs several queries in turn and merges their rows
// by robot key into one map, so a robot gets an entry as soon as one query names it and the filter
// accepts it. The histories come in two shapes: the newest rows, picked by descending id and then
// reversed, and a time window read in ascending id, where the limit keeps the lowest ids instead.
StoredState SqliteStore::load(const std::function<bool(const std::string&)>& robot_filter) {
  std::lock_guard lock{read_mutex_};
  sqlite3* db = read_;
  StoredState state;
  // Gives the entry to fill, or null for a robot the filter refuses, whose row is then skipped.
  // operator[] creates a missing entry, so a robot known only by a queued command still appears,
  // with last_heard_at left at 0.
  auto robot = [&](const std::string& key) -> StoredRobot* {
    if (!robot_filter(key)) return nullptr;
    return &state.robots[key];
  };
  {
    Statement s = prepare(db, "SELECT key, last_heard_at, last_heard_peer FROM robots");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      if (StoredRobot* r = robot(column_text(s.get(), 0))) {
        r->last_heard_at = sqlite3_column_int64(s.get(), 1);
        r->last_heard_peer = column_text(s.get(), 2);
      }
    }
  }
  {
    Statement s = prepare(db, "SELECT key, name FROM robot_names");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      if (StoredRobot* r = robot(column_text(s.get(), 0))) r->name = column_text(s.get(), 1);
    }
  }
  {
    // Rows are appended as they come, so ORDER BY id is what makes pending oldest first. The
    // condition is that of the partial index commands_pending, which holds just the waiting
    // commands.
    Statement s = prepare(db, std::string{"SELECT "} + command_columns +
                                  " FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL ORDER BY id");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      Command c = command_from(s.get());
      if (StoredRobot* r = robot(c.robot)) r->pending.push_back(std::move(c));
    }
  }
  {
    // Last means the highest id among a robot's delivered commands, not the latest delivered_at:
    // with 4 and 7 delivered and 9 pending, it is 7.
    Statement s = prepare(db, std::string{"SELECT "} + command_columns +
                                  " FROM commands WHERE id IN (SELECT MAX(id) FROM commands "
                                  "WHERE delivered_at IS NOT NULL GROUP BY robot)");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      Command c = command_from(s.get());
      if (StoredRobot* r = robot(c.robot)) r->last_delivered = std::move(c);
    }
  }
  for (ReportKind kind : {ReportKind::status, ReportKind::rssi}) {
    Statement s = prepare(db, std::string{"SELECT "} + report_columns +
                                  " FROM reports WHERE id IN (SELECT MAX(id) FROM reports WHERE kind = ?1 "
                                  "GROUP BY robot)");
    bind_text(s.get(), 1, to_string(kind));
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      auto report = report_from(s.get());
      // A row that report_from cannot turn into a report leaves the field empty.
      if (!report) continue;
      if (StoredRobot* r = robot(report->robot)) {
        (kind == ReportKind::status ? r->last_status : r->last_rssi) = std::move(*report);
      }
    }
  }
  {
    Statement s = prepare(db, "SELECT value FROM settings WHERE name = 'telemetry_value'");
    if (sqlite3_step(s.get()) == SQLITE_ROW) {
      // The value is stored as text. Without a row, or with text that is not an integer,
      // telemetry_value keeps its default of 0.
      if (auto n = parse_integer(column_text(s.get(), 0), INT64_MIN, INT64_MAX)) state.telemetry_value = *n;
    }
  }
  return state;
}

// `sql` is the tail of the statement and is spliced in as it stands, so it must be fixed text; it
// has to use ?1 for the robot, ?2 for the limit, and order by descending id. With ids 1 to 5 and a
// limit of 3, the query yields 5, 4, 3 and the caller gets 3, 4, 5.
std::vector<Report> SqliteStore::read_reports(const char* sql, const std::string& robot, std::size_t limit) {
  std::lock_guard lock{read_mutex_};
  std::vector<Report> out;
  Statement s = prepare(read_, std::string{"SELECT "} + report_columns + " FROM reports " + sql);
  bind_text(s.get(), 1, robot);
  bind_int(s.get(), 2, static_cast<std::int64_t>(limit));
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    // Unconvertible rows are dropped after LIMIT has counted them, so the result can be shorter
    // than the limit although older reports exist.
    if (auto r = report_from(s.get())) out.push_back(std::move(*r));
  }
  return std::vector<Report>(out.rbegin(), out.rend());  // oldest first
}

std::vector<Report> SqliteStore::recent_reports(const std::string& robot, std::size_t limit) {
  return read_reports("WHERE robot = ?1 ORDER BY id DESC LIMIT ?2", robot, limit);
}

std::vector<Report> SqliteStore::rssi_history(const std::string& robot, std::size_t limit) {
  // Kind and robot are fixed and id gives the order, as in the index reports_robot_kind, so SQLite
  // can walk back from the newest row without sorting.
  return read_reports("WHERE kind = 'rssi' AND robot = ?1 ORDER BY id DESC LIMIT ?2", robot, limit);
}

std::vector<Report> SqliteStore::search_reports(const std::string& robot, std::size_t limit) {
  return read_reports("WHERE robot = ?1 AND search_started_at IS NOT NULL ORDER BY id DESC LIMIT ?2", robot, limit);
}

// Ordered by id, hence by queueing and not by delivery time.
std::vector<Command> SqliteStore::delivered_commands(const std::string& robot, std::size_t limit) {
  std::lock_guard lock{read_mutex_};
  std::vector<Command> out;
  Statement s = prepare(read_, std::string{"SELECT "} + command_columns +
                                   " FROM commands WHERE robot = ?1 AND delivered_at IS NOT NULL "
                                   "ORDER BY id DESC LIMIT ?2");
  bind_text(s.get(), 1, robot);
  bind_int(s.get(), 2, static_cast<std::int64_t>(limit));
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(command_from(s.get()));
  return std::vector<Command>(out.rbegin(), out.rend());
}

// The window is half open, so adjacent windows share no report: one at 1000 belongs to [1000,
// 2000) and not to [0, 1000). Ascending order needs no reversal here.
std::vector<Report> SqliteStore::reports_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                                 std::size_t limit) {
  std::lock_guard lock{read_mutex_};
  std::vector<Report> out;
  Statement s = prepare(read_, std::string{"SELECT "} + report_columns +
                                   " FROM reports WHERE robot = ?1 AND at >= ?2 AND at < ?3 ORDER BY id LIMIT ?4");
  bind_text(s.get(), 1, robot);
  bind_int(s.get(), 2, from);
  bind_int(s.get(), 3, to);
  bind_int(s.get(), 4, static_cast<std::int64_t>(limit));
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    if (auto r = report_from(s.get())) out.push_back(std::move(*r));
  }
  return out;
}

// The window applies to queued_at alone; pending, delivered and cleared commands are all included.
std::vector<Command> SqliteStore::commands_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                                   std::size_t limit) {
  std::lock_guard lock{read_mutex_};
  std::vector<Command> out;
  Statement s = prepare(read_, std::string{"SELECT "} + command_columns +
                                   " FROM commands WHERE robot = ?1 AND queued_at >= ?2 AND queued_at < ?3 "
                                   "ORDER BY id LIMIT ?4");
  bind_text(s.get(), 1, robot);
  bind_int(s.get(), 2, from);
  bind_int(s.get(), 3, to);
  bind_int(s.get(), 4, static_cast<std::int64_t>(limit));
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(command_from(s.get()));
  return out;
}

}  // namespace rover::web
