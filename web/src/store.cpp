// SQLite storage: schema on open (older schemas brought up to date), prepared statements
// only, one writer thread that commits the queued groups in one transaction with a
// savepoint each, and a second connection for reads.
#include "store.h"

#include "query_value.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace rover::web {

namespace {

constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS commands (
  id INTEGER PRIMARY KEY,
  code INTEGER NOT NULL,
  queued_at INTEGER NOT NULL,
  delivered_at INTEGER,
  delivered_to TEXT,
  cleared_at INTEGER,
  robot TEXT NOT NULL DEFAULT 'robot',
  emergency INTEGER NOT NULL DEFAULT 0,
  confirmed_at INTEGER
);
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  value INTEGER NOT NULL,
  at INTEGER NOT NULL,
  peer TEXT NOT NULL,
  nid INTEGER,
  ip TEXT,
  app TEXT,
  robot TEXT NOT NULL DEFAULT 'robot',
  no_reading INTEGER NOT NULL DEFAULT 0,
  search_started_at INTEGER,
  search_start_value INTEGER
);
CREATE TABLE IF NOT EXISTS settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS robots (
  key TEXT PRIMARY KEY,
  last_heard_at INTEGER NOT NULL,
  last_heard_peer TEXT NOT NULL
);
)sql";

// Columns that databases of earlier versions lack.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* declaration;
};
constexpr AddedColumn added_columns[] = {
    {"commands", "robot", "TEXT NOT NULL DEFAULT 'robot'"},
    {"commands", "emergency", "INTEGER NOT NULL DEFAULT 0"},
    {"commands", "confirmed_at", "INTEGER"},
    {"reports", "robot", "TEXT NOT NULL DEFAULT 'robot'"},
    {"reports", "no_reading", "INTEGER NOT NULL DEFAULT 0"},
    {"reports", "search_started_at", "INTEGER"},
    {"reports", "search_start_value", "INTEGER"},
};

constexpr const char* indexes = R"sql(
CREATE INDEX IF NOT EXISTS commands_pending ON commands (id) WHERE delivered_at IS NULL AND cleared_at IS NULL;
CREATE INDEX IF NOT EXISTS commands_delivered ON commands (robot, id) WHERE delivered_at IS NOT NULL;
DROP INDEX IF EXISTS reports_kind;
CREATE INDEX IF NOT EXISTS reports_robot_kind ON reports (kind, robot, id);
CREATE INDEX IF NOT EXISTS reports_robot ON reports (robot, id);
CREATE INDEX IF NOT EXISTS reports_search ON reports (robot, id) WHERE search_started_at IS NOT NULL;
)sql";

// The last contact of the single robot lived in settings before robots had a table.
constexpr const char* move_last_heard = R"sql(
INSERT OR IGNORE INTO robots (key, last_heard_at, last_heard_peer)
  SELECT 'robot', CAST(a.value AS INTEGER), COALESCE(p.value, '')
  FROM settings a LEFT JOIN settings p ON p.name = 'last_heard_peer' WHERE a.name = 'last_heard_at';
DELETE FROM settings WHERE name IN ('last_heard_at', 'last_heard_peer');
)sql";

constexpr const char* report_columns =
    "id, kind, value, at, peer, robot, nid, ip, app, no_reading, search_started_at, search_start_value";
constexpr const char* command_columns =
    "id, code, queued_at, robot, emergency, delivered_at, delivered_to, confirmed_at";

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string{"database: cannot prepare statement: "} + sqlite3_errmsg(db));
  }
  return Statement{raw};
}

void bind_int(sqlite3_stmt* s, int index, std::int64_t v) { sqlite3_bind_int64(s, index, v); }
void bind_text(sqlite3_stmt* s, int index, std::string_view v) {
  sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_null(sqlite3_stmt* s, int index) { sqlite3_bind_null(s, index); }

std::string column_text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text ? std::string{reinterpret_cast<const char*>(text)} : std::string{};
}

// Steps a statement to its end and resets it; false when it failed.
bool run(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc == SQLITE_DONE;
}

void exec(sqlite3* db, const char* sql, const std::filesystem::path& file) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database " + file.string() + ": " + message);
  }
}

bool has_column(sqlite3* db, const char* table, const char* column) {
  Statement s = prepare(db, std::string{"SELECT 1 FROM pragma_table_info('"} + table + "') WHERE name = ?1");
  bind_text(s.get(), 1, std::string_view{column});
  return sqlite3_step(s.get()) == SQLITE_ROW;
}

std::optional<ReportKind> kind_from(std::string_view text) {
  if (text == "status") return ReportKind::status;
  if (text == "rssi") return ReportKind::rssi;
  if (text == "telemetry") return ReportKind::telemetry;
  return std::nullopt;
}

// A row of `report_columns`.
std::optional<Report> report_from(sqlite3_stmt* s) {
  auto kind = kind_from(column_text(s, 1));
  if (!kind) return std::nullopt;
  Report r;
  r.id = sqlite3_column_int64(s, 0);
  r.kind = *kind;
  r.value = sqlite3_column_int64(s, 2);
  r.at = sqlite3_column_int64(s, 3);
  r.peer = column_text(s, 4);
  r.robot = column_text(s, 5);
  r.nid = sqlite3_column_int64(s, 6);
  r.ip = column_text(s, 7);
  r.app = column_text(s, 8);
  r.no_reading = sqlite3_column_int(s, 9) != 0;
  if (sqlite3_column_type(s, 10) != SQLITE_NULL) {
    r.after_search = CoverageSearch{sqlite3_column_int64(s, 10), sqlite3_column_int(s, 11)};
  }
  return r;
}

// A row of `command_columns`.
Command command_from(sqlite3_stmt* s) {
  Command c;
  c.id = sqlite3_column_int64(s, 0);
  c.code = sqlite3_column_int(s, 1);
  c.queued_at = sqlite3_column_int64(s, 2);
  c.robot = column_text(s, 3);
  c.emergency = sqlite3_column_int(s, 4) != 0;
  c.delivered_at = sqlite3_column_int64(s, 5);
  c.delivered_to = column_text(s, 6);
  c.confirmed_at = sqlite3_column_int64(s, 7);
  return c;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The store's reports of a failing write are at most this frequent.
constexpr std::int64_t health_report_interval_ms = 1000;

}  // namespace

struct Store::Statements {
  explicit Statements(sqlite3* db)
      : begin(prepare(db, "BEGIN IMMEDIATE")),
        commit(prepare(db, "COMMIT")),
        rollback(prepare(db, "ROLLBACK")),
        savepoint(prepare(db, "SAVEPOINT grp")),
        release(prepare(db, "RELEASE grp")),
        rollback_to(prepare(db, "ROLLBACK TO grp")),
        insert_command(prepare(
            db, "INSERT INTO commands (id, code, queued_at, robot, emergency) VALUES (?1, ?2, ?3, ?4, ?5)")),
        deliver(prepare(db,
                        "UPDATE commands SET delivered_at = ?2, delivered_to = ?3 "
                        "WHERE id = ?1 AND delivered_at IS NULL AND cleared_at IS NULL")),
        confirm(prepare(db, "UPDATE commands SET confirmed_at = ?2 WHERE id = ?1 AND confirmed_at IS NULL")),
        clear(prepare(db,
                      "UPDATE commands SET cleared_at = ?2 "
                      "WHERE robot = ?1 AND delivered_at IS NULL AND cleared_at IS NULL")),
        insert_report(prepare(db,
                              "INSERT INTO reports (id, kind, value, at, peer, robot, nid, ip, app, no_reading, "
                              "search_started_at, search_start_value) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")),
        set_setting(prepare(db,
                            "INSERT INTO settings (name, value) VALUES (?1, ?2) "
                            "ON CONFLICT (name) DO UPDATE SET value = excluded.value")),
        heard(prepare(db,
                      "INSERT INTO robots (key, last_heard_at, last_heard_peer) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT (key) DO UPDATE SET last_heard_at = excluded.last_heard_at, "
                      "last_heard_peer = excluded.last_heard_peer WHERE excluded.last_heard_at >= robots.last_heard_at")) {}

  Statement begin, commit, rollback, savepoint, release, rollback_to;
  Statement insert_command, deliver, confirm, clear, insert_report, set_setting, heard;
};

Store::Store(const std::filesystem::path& file, StoreOptions options, WallClock clock) : clock_(std::move(clock)) {
  auto open = [&](int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw std::runtime_error("cannot open database " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    return db;
  };
  db_ = open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    // FULL: a commit is on the disk, not only handed to the system, when it returns; the
    // answers that say "stored" wait for it.
    exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", file);
    exec(db_, options.flush_each_commit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", file);
    exec(db_, "BEGIN IMMEDIATE", file);
    exec(db_, schema, file);
    for (const AddedColumn& c : added_columns) {
      if (has_column(db_, c.table, c.column)) continue;
      exec(db_, (std::string{"ALTER TABLE "} + c.table + " ADD COLUMN " + c.column + " " + c.declaration).c_str(),
           file);
      if (std::string_view{c.column} == "no_reading") {
        exec(db_, "UPDATE reports SET no_reading = 1 WHERE kind = 'rssi' AND value = 0", file);
      }
    }
    exec(db_, indexes, file);
    exec(db_, move_last_heard, file);
    exec(db_, "COMMIT", file);
    if (options.max_pages > 0) {
      exec(db_, ("PRAGMA max_page_count=" + std::to_string(options.max_pages)).c_str(), file);
    }
    statements_ = std::make_unique<Statements>(db_);
    read_ = open(SQLITE_OPEN_READONLY);
  } catch (...) {
    statements_.reset();
    sqlite3_close(read_);
    sqlite3_close(db_);
    throw;
  }
  writer_ = std::jthread([this](std::stop_token stop) { writer_loop(stop); });
}

Store::~Store() {
  writer_.request_stop();
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  statements_.reset();
  sqlite3_close(read_);
  sqlite3_close(db_);
}

void Store::submit(std::vector<Write> group, Committed done) {
  bool first;
  {
    std::lock_guard lock{mutex_};
    first = pending_.empty();
    pending_.push_back(Group{std::move(group), std::move(done)});
    ++submitted_;
  }
  if (first) wake_.notify_one();  // otherwise the writer is busy and takes it next
}

void Store::flush() {
  std::unique_lock lock{mutex_};
  std::uint64_t target = submitted_;
  committed_cv_.wait(lock, [&] { return finished_ >= target; });
}

StoreHealth Store::health() const {
  std::lock_guard lock{mutex_};
  return health_;
}

void Store::on_health_change(std::function<void(const StoreHealth&)> listener) {
  std::lock_guard lock{mutex_};
  health_listener_ = std::move(listener);
}

void Store::writer_loop(std::stop_token stop) {
  std::vector<Group> batch;
  while (true) {
    {
      std::unique_lock lock{mutex_};
      wake_.wait(lock, stop, [&] { return !pending_.empty(); });
      if (pending_.empty()) return;  // stopped with nothing left to write
      batch.swap(pending_);
    }
    std::vector<WriteResult> results = commit(batch);
    note_outcome(results);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(results[i]);
    }
    {
      std::lock_guard lock{mutex_};
      finished_ += batch.size();
    }
    committed_cv_.notify_all();
    batch.clear();
  }
}

bool Store::apply(const Write& w, std::map<std::string, write::RobotHeard>& heard) {
  Statements& st = *statements_;
  return std::visit(
      Overloaded{
          [&](const write::CommandQueued& q) {
            sqlite3_stmt* s = st.insert_command.get();
            bind_int(s, 1, q.command.id);
            bind_int(s, 2, q.command.code);
            bind_int(s, 3, q.command.queued_at);
            bind_text(s, 4, q.command.robot);
            bind_int(s, 5, q.command.emergency ? 1 : 0);
            return run(s);
          },
          [&](const write::CommandDelivered& d) {
            sqlite3_stmt* s = st.deliver.get();
            bind_int(s, 1, d.id);
            bind_int(s, 2, d.at);
            bind_text(s, 3, d.peer);
            return run(s);
          },
          [&](const write::CommandConfirmed& c) {
            bind_int(st.confirm.get(), 1, c.id);
            bind_int(st.confirm.get(), 2, c.at);
            return run(st.confirm.get());
          },
          [&](const write::QueueCleared& c) {
            bind_text(st.clear.get(), 1, c.robot);
            bind_int(st.clear.get(), 2, c.at);
            return run(st.clear.get());
          },
          [&](const write::ReportStored& r) {
            sqlite3_stmt* s = st.insert_report.get();
            const Report& report = r.report;
            bind_int(s, 1, report.id);
            bind_text(s, 2, to_string(report.kind));
            bind_int(s, 3, report.value);
            bind_int(s, 4, report.at);
            bind_text(s, 5, report.peer);
            bind_text(s, 6, report.robot);
            if (report.kind == ReportKind::telemetry) {
              bind_int(s, 7, report.nid);
              bind_text(s, 8, report.ip);
              bind_text(s, 9, report.app);
            } else {
              bind_null(s, 7);
              bind_null(s, 8);
              bind_null(s, 9);
            }
            bind_int(s, 10, report.no_reading ? 1 : 0);
            if (report.after_search) {
              bind_int(s, 11, report.after_search->started_at);
              bind_int(s, 12, std::int64_t{report.after_search->start_value});
            } else {
              bind_null(s, 11);
              bind_null(s, 12);
            }
            return run(s);
          },
          [&](const write::TelemetrySet& t) {
            bind_text(st.set_setting.get(), 1, std::string_view{"telemetry_value"});
            bind_text(st.set_setting.get(), 2, std::to_string(t.value));
            return run(st.set_setting.get());
          },
          [&](const write::RobotHeard& h) {
            // Only the latest contact matters; written once per batch.
            auto [it, fresh] = heard.try_emplace(h.robot, h);
            if (!fresh && h.at >= it->second.at) it->second = h;
            return true;
          },
      },
      w);
}

std::vector<WriteResult> Store::commit(std::vector<Group>& batch) {
  Statements& st = *statements_;
  std::vector<WriteResult> results(batch.size());
  auto fail_all = [&](const std::string& error) {
    for (WriteResult& r : results) r = {WriteResult::Status::failed, error};
    return results;
  };
  if (!run(st.begin.get())) return fail_all(sqlite3_errmsg(db_));

  std::map<std::string, write::RobotHeard> heard;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A statement that fails undoes itself; only a group of several needs a savepoint to
    // undo the ones before it. A contact is only noted here, and cannot fail.
    const auto& writes = batch[i].writes;
    const bool several = std::count_if(writes.begin(), writes.end(), [](const Write& w) {
                           return !std::holds_alternative<write::RobotHeard>(w);
                         }) > 1;
    if (several && !run(st.savepoint.get())) {
      std::string error = sqlite3_errmsg(db_);
      run(st.rollback.get());
      return fail_all(error);
    }
    bool ok = true, conflict = false;
    for (const Write& w : batch[i].writes) {
      ok = apply(w, heard);
      if (!ok) break;
      // A delivery or confirmation that changed no row found its command changed before it.
      bool changes_one = std::holds_alternative<write::CommandDelivered>(w);
      if (changes_one && sqlite3_changes(db_) != 1) {
        ok = false;
        conflict = true;
        break;
      }
    }
    if (ok) {
      if (several) run(st.release.get());
      continue;
    }
    std::string error = conflict ? "the command is no longer pending" : sqlite3_errmsg(db_);
    if (sqlite3_get_autocommit(db_)) return fail_all(error);  // the database rolled everything back
    if (several) {
      run(st.rollback_to.get());
      run(st.release.get());
    }
    results[i] = {conflict ? WriteResult::Status::conflict : WriteResult::Status::failed, error};
  }
  for (const auto& [robot, h] : heard) {
    bind_text(st.heard.get(), 1, h.robot);
    bind_int(st.heard.get(), 2, h.at);
    bind_text(st.heard.get(), 3, h.peer);
    if (!run(st.heard.get())) {
      std::string error = sqlite3_errmsg(db_);
      if (sqlite3_get_autocommit(db_)) return fail_all(error);
      // A contact that cannot be stored is no reason to refuse the reports of the batch.
      break;
    }
  }
  if (!run(st.commit.get())) {
    std::string error = sqlite3_errmsg(db_);
    if (!sqlite3_get_autocommit(db_)) run(st.rollback.get());
    return fail_all(error);
  }
  return results;
}

void Store::note_outcome(const std::vector<WriteResult>& results) {
  std::uint64_t failed = 0;
  std::string error;
  for (const WriteResult& r : results) {
    if (r.status == WriteResult::Status::failed) {
      ++failed;
      error = r.error;
    }
  }
  std::function<void(const StoreHealth&)> listener;
  StoreHealth report;
  {
    std::lock_guard lock{mutex_};
    const std::int64_t now = clock_();
    if (failed == 0) {
      if (health_.ok) return;
      health_ = StoreHealth{};
    } else {
      bool changed = health_.ok || health_.error != error;
      if (health_.ok) health_.failing_since = now;
      health_.ok = false;
      health_.error = error;
      health_.failed_writes += failed;
      if (!changed && now - last_health_report_ < health_report_interval_ms) return;
    }
    last_health_report_ = now;
    listener = health_listener_;
    report = health_;
  }
  if (listener) listener(report);
}

StoredState Store::load(const std::function<bool(const std::string&)>& robot_filter) {
  std::lock_guard lock{read_mutex_};
  sqlite3* db = read_;
  StoredState state;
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
    Statement s = prepare(db, std::string{"SELECT "} + command_columns +
                                  " FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL ORDER BY id");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      Command c = command_from(s.get());
      if (StoredRobot* r = robot(c.robot)) r->pending.push_back(std::move(c));
    }
  }
  {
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
      if (!report) continue;
      if (StoredRobot* r = robot(report->robot)) {
        (kind == ReportKind::status ? r->last_status : r->last_rssi) = std::move(*report);
      }
    }
  }
  {
    Statement s = prepare(db, "SELECT (SELECT COALESCE(MAX(id), 0) FROM commands), "
                              "(SELECT COALESCE(MAX(id), 0) FROM reports)");
    if (sqlite3_step(s.get()) == SQLITE_ROW) {
      state.next_command_id = sqlite3_column_int64(s.get(), 0) + 1;
      state.next_report_id = sqlite3_column_int64(s.get(), 1) + 1;
    }
  }
  {
    Statement s = prepare(db, "SELECT value FROM settings WHERE name = 'telemetry_value'");
    if (sqlite3_step(s.get()) == SQLITE_ROW) {
      if (auto n = parse_integer(column_text(s.get(), 0), INT64_MIN, INT64_MAX)) state.telemetry_value = *n;
    }
  }
  return state;
}

std::vector<Report> Store::read_reports(const char* sql, const std::string& robot, std::size_t limit) {
  std::lock_guard lock{read_mutex_};
  std::vector<Report> out;
  Statement s = prepare(read_, std::string{"SELECT "} + report_columns + " FROM reports " + sql);
  bind_text(s.get(), 1, robot);
  bind_int(s.get(), 2, static_cast<std::int64_t>(limit));
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    if (auto r = report_from(s.get())) out.push_back(std::move(*r));
  }
  return std::vector<Report>(out.rbegin(), out.rend());  // oldest first
}

std::vector<Report> Store::recent_reports(const std::string& robot, std::size_t limit) {
  return read_reports("WHERE robot = ?1 ORDER BY id DESC LIMIT ?2", robot, limit);
}

std::vector<Report> Store::rssi_history(const std::string& robot, std::size_t limit) {
  return read_reports("WHERE kind = 'rssi' AND robot = ?1 ORDER BY id DESC LIMIT ?2", robot, limit);
}

std::vector<Report> Store::search_reports(const std::string& robot, std::size_t limit) {
  return read_reports("WHERE robot = ?1 AND search_started_at IS NOT NULL ORDER BY id DESC LIMIT ?2", robot, limit);
}

std::vector<Command> Store::delivered_commands(const std::string& robot, std::size_t limit) {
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

}  // namespace rover::web
