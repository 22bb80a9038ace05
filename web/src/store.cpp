// SQLite storage: schema on open, prepared statements only, one writer thread that
// batches writes into transactions.
#include "store.h"

#include "query_value.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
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
  cleared_at INTEGER
);
CREATE INDEX IF NOT EXISTS commands_pending ON commands (id) WHERE delivered_at IS NULL AND cleared_at IS NULL;
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  value INTEGER NOT NULL,
  at INTEGER NOT NULL,
  peer TEXT NOT NULL,
  nid INTEGER,
  ip TEXT,
  app TEXT
);
CREATE INDEX IF NOT EXISTS reports_kind ON reports (kind, id);
CREATE TABLE IF NOT EXISTS settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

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

void bind(sqlite3_stmt* s, int index, std::int64_t v) { sqlite3_bind_int64(s, index, v); }
void bind(sqlite3_stmt* s, int index, std::string_view v) {
  sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_null(sqlite3_stmt* s, int index) { sqlite3_bind_null(s, index); }

std::string column_text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text ? std::string{reinterpret_cast<const char*>(text)} : std::string{};
}

void run(sqlite3_stmt* s, sqlite3* db) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::cerr << "rover-web: database write failed: " << sqlite3_errmsg(db) << '\n';
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

void exec(sqlite3* db, const char* sql, const std::filesystem::path& file) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database " + file.string() + ": " + message);
  }
}

std::optional<ReportKind> kind_from(std::string_view text) {
  if (text == "status") return ReportKind::status;
  if (text == "rssi") return ReportKind::rssi;
  if (text == "telemetry") return ReportKind::telemetry;
  return std::nullopt;
}

constexpr std::chrono::milliseconds gather_interval{5};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Store::Store(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + file.string() + ": " + message);
  }
  sqlite3_busy_timeout(db_, 2000);
  try {
    exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", file);
    exec(db_, schema, file);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
  writer_ = std::jthread([this](std::stop_token stop) { writer_loop(stop); });
}

Store::~Store() {
  writer_.request_stop();
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  sqlite3_close(db_);
}

void Store::enqueue(Write w) {
  bool first;
  {
    std::lock_guard lock{mutex_};
    first = pending_.empty();
    pending_.push_back(std::move(w));
    ++enqueued_;
  }
  if (first) wake_.notify_one();  // the writer is gathering already otherwise
}

void Store::flush() {
  std::unique_lock lock{mutex_};
  std::uint64_t target = enqueued_;
  committed_cv_.wait(lock, [&] { return committed_ >= target; });
}

void Store::writer_loop(std::stop_token stop) {
  std::vector<Write> batch;
  while (true) {
    {
      std::unique_lock lock{mutex_};
      wake_.wait(lock, stop, [&] { return !pending_.empty(); });
      if (pending_.empty()) return;  // stopped with nothing left to write
      // Gather a little longer: one commit for everything that arrives meanwhile.
      wake_.wait_for(lock, stop, gather_interval, [] { return false; });
      batch.swap(pending_);
    }
    commit(batch);
    {
      std::lock_guard lock{mutex_};
      committed_ += batch.size();
    }
    committed_cv_.notify_all();
    batch.clear();
  }
}

void Store::commit(std::vector<Write>& batch) {
  std::lock_guard db_lock{db_mutex_};
  // Statements are prepared per batch; a batch under load holds hundreds of writes.
  Statement insert_command = prepare(db_, "INSERT INTO commands (id, code, queued_at) VALUES (?1, ?2, ?3)");
  Statement deliver = prepare(db_, "UPDATE commands SET delivered_at = ?2, delivered_to = ?3 WHERE id = ?1");
  Statement clear = prepare(db_,
                            "UPDATE commands SET cleared_at = ?1 WHERE delivered_at IS NULL AND cleared_at IS NULL");
  Statement insert_report =
      prepare(db_, "INSERT INTO reports (kind, value, at, peer, nid, ip, app) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  Statement set_setting = prepare(
      db_, "INSERT INTO settings (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = excluded.value");

  std::optional<write::RobotHeard> heard;  // only the latest contact matters
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  for (Write& w : batch) {
    std::visit(Overloaded{
                   [&](const write::CommandQueued& q) {
                     bind(insert_command.get(), 1, q.command.id);
                     bind(insert_command.get(), 2, q.command.code);
                     bind(insert_command.get(), 3, q.command.queued_at);
                     run(insert_command.get(), db_);
                   },
                   [&](const write::CommandDelivered& d) {
                     bind(deliver.get(), 1, d.id);
                     bind(deliver.get(), 2, d.at);
                     bind(deliver.get(), 3, d.peer);
                     run(deliver.get(), db_);
                   },
                   [&](const write::QueueCleared& c) {
                     bind(clear.get(), 1, c.at);
                     run(clear.get(), db_);
                   },
                   [&](const write::ReportStored& r) {
                     sqlite3_stmt* s = insert_report.get();
                     bind(s, 1, to_string(r.report.kind));
                     bind(s, 2, r.report.value);
                     bind(s, 3, r.report.at);
                     bind(s, 4, r.report.peer);
                     if (r.report.kind == ReportKind::telemetry) {
                       bind(s, 5, r.report.nid);
                       bind(s, 6, r.report.ip);
                       bind(s, 7, r.report.app);
                     } else {
                       bind_null(s, 5);
                       bind_null(s, 6);
                       bind_null(s, 7);
                     }
                     run(s, db_);
                   },
                   [&](const write::TelemetrySet& t) {
                     bind(set_setting.get(), 1, std::string_view{"telemetry_value"});
                     bind(set_setting.get(), 2, std::to_string(t.value));
                     run(set_setting.get(), db_);
                   },
                   [&](const write::RobotHeard& h) { heard = h; },
               },
               w);
  }
  if (heard) {
    bind(set_setting.get(), 1, std::string_view{"last_heard_at"});
    bind(set_setting.get(), 2, std::to_string(heard->at));
    run(set_setting.get(), db_);
    bind(set_setting.get(), 1, std::string_view{"last_heard_peer"});
    bind(set_setting.get(), 2, heard->peer);
    run(set_setting.get(), db_);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::cerr << "rover-web: database commit failed: " << sqlite3_errmsg(db_) << '\n';
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

StoredState Store::load(std::size_t recent_limit, std::size_t history_limit) {
  std::lock_guard db_lock{db_mutex_};
  StoredState state;
  {
    Statement s = prepare(
        db_, "SELECT id, code, queued_at FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL ORDER BY id");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      state.pending.push_back(Command{sqlite3_column_int64(s.get(), 0), sqlite3_column_int(s.get(), 1),
                                      sqlite3_column_int64(s.get(), 2)});
    }
  }
  {
    Statement s = prepare(db_, "SELECT COALESCE(MAX(id), 0) FROM commands");
    if (sqlite3_step(s.get()) == SQLITE_ROW) state.next_command_id = sqlite3_column_int64(s.get(), 0) + 1;
  }
  auto read_reports = [&](std::string_view sql, std::int64_t limit) {
    std::vector<Report> out;
    Statement s = prepare(db_, sql);
    bind(s.get(), 1, limit);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      auto kind = kind_from(column_text(s.get(), 0));
      if (!kind) continue;
      Report r;
      r.kind = *kind;
      r.value = sqlite3_column_int64(s.get(), 1);
      r.at = sqlite3_column_int64(s.get(), 2);
      r.peer = column_text(s.get(), 3);
      r.nid = sqlite3_column_int64(s.get(), 4);
      r.ip = column_text(s.get(), 5);
      r.app = column_text(s.get(), 6);
      out.push_back(std::move(r));
    }
    return std::vector<Report>(out.rbegin(), out.rend());  // oldest first
  };
  state.recent = read_reports(
      "SELECT kind, value, at, peer, nid, ip, app FROM reports ORDER BY id DESC LIMIT ?1",
      static_cast<std::int64_t>(recent_limit));
  state.rssi_history = read_reports(
      "SELECT kind, value, at, peer, nid, ip, app FROM reports WHERE kind = 'rssi' ORDER BY id DESC LIMIT ?1",
      static_cast<std::int64_t>(history_limit));
  auto status = read_reports(
      "SELECT kind, value, at, peer, nid, ip, app FROM reports WHERE kind = 'status' ORDER BY id DESC LIMIT ?1", 1);
  if (!status.empty()) state.last_status = status.back();
  {
    Statement s = prepare(db_, "SELECT name, value FROM settings");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      std::string name = column_text(s.get(), 0);
      std::string value = column_text(s.get(), 1);
      auto number = parse_integer(value, INT64_MIN, INT64_MAX);
      if (name == "telemetry_value" && number) state.telemetry_value = *number;
      if (name == "last_heard_at" && number) state.last_heard_at = *number;
      if (name == "last_heard_peer") state.last_heard_peer = value;
    }
  }
  return state;
}

}  // namespace rover::web
