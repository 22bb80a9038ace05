// The stores' writer: one thread that commits the queued groups and reports when the store
// starts or stops failing. And SQLite's commit of a batch, in one transaction with a
// savepoint for each group of several writes; the opening of both its connections.
#include "store.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "store_schema.h"
#include "store_sqlite.h"

namespace rover::web {

using namespace sqlite;

namespace {

// Inherits the call operators of all the lambdas given to it, so std::visit picks one by the type
// a variant holds. An alternative that no lambda accepts is a compile error, so a new kind of
// write cannot be forgotten in apply.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The store's reports of a failing write are at most this frequent.
constexpr std::int64_t health_report_interval_ms = 1000;

}  // namespace

// The write connection's statements, prepared once and reused for every batch. They need the
// schema in place before they are built, and must go before their connection is closed:
// sqlite3_close refuses one with statements left.
struct SqliteStore::Statements {
  // Both inserts into commands and reports number their parameters from ?2, and apply binds by
  // these numbers, so a change in one place needs the same change in the other.
  explicit Statements(sqlite3* db)
      : begin(prepare(db, "BEGIN IMMEDIATE")),
        commit(prepare(db, "COMMIT")),
        rollback(prepare(db, "ROLLBACK")),
        savepoint(prepare(db, "SAVEPOINT grp")),
        release(prepare(db, "RELEASE grp")),
        rollback_to(prepare(db, "ROLLBACK TO grp")),
        insert_command(prepare(db, "INSERT INTO commands (code, queued_at, robot, emergency) VALUES (?2, ?3, ?4, ?5)")),
        deliver(prepare(db,
                        "UPDATE commands SET delivered_at = ?2, delivered_to = ?3 "
                        "WHERE id = ?1 AND delivered_at IS NULL AND cleared_at IS NULL")),
        confirm(prepare(db, "UPDATE commands SET confirmed_at = ?2 WHERE id = ?1 AND confirmed_at IS NULL")),
        clear(prepare(db,
                      "UPDATE commands SET cleared_at = ?2 "
                      "WHERE robot = ?1 AND delivered_at IS NULL AND cleared_at IS NULL")),
        insert_report(prepare(db,
                              "INSERT INTO reports (kind, value, at, peer, robot, nid, ip, app, no_reading, "
                              "search_started_at, search_start_value) "
                              "VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")),
        set_setting(prepare(db,
                            "INSERT INTO settings (name, value) VALUES (?1, ?2) "
                            "ON CONFLICT (name) DO UPDATE SET value = excluded.value")),
        heard(
            prepare(db,
                    "INSERT INTO robots (key, last_heard_at, last_heard_peer) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (key) DO UPDATE SET last_heard_at = excluded.last_heard_at, "
                    "last_heard_peer = excluded.last_heard_peer WHERE excluded.last_heard_at >= robots.last_heard_at")),
        name_robot(prepare(db,
                           "INSERT INTO robot_names (key, name) VALUES (?1, ?2) "
                           "ON CONFLICT (key) DO UPDATE SET name = excluded.name")),
        unname_robot(prepare(db, "DELETE FROM robot_names WHERE key = ?1")),
        deliver_next(prepare(db,
                             "UPDATE commands SET delivered_at = ?2, delivered_to = ?3 WHERE id = (SELECT id FROM "
                             "commands WHERE robot = ?1 AND delivered_at IS NULL AND cleared_at IS NULL ORDER BY id "
                             "LIMIT 1) RETURNING id, code, queued_at, robot, emergency, delivered_at, delivered_to, "
                             "confirmed_at")) {}

  // One savepoint name is enough: groups are applied one after another, and each releases its
  // savepoint before the next begins.
  Statement begin, commit, rollback, savepoint, release, rollback_to;
  // The WHERE clauses make late or repeated writes harmless. A delivery of a cleared command
  // changes no row, which commit notices; a contact at 400 leaves a stored one at 500 as it is.
  Statement insert_command, deliver, confirm, clear, insert_report, set_setting, heard, name_robot, unname_robot;
  // Picks and marks the robot's oldest waiting command in one step: with ids 4 and 7 waiting, 4 is
  // delivered and its row returned.
  Statement deliver_next;
};

// Does not stop the writer in time for a derived store: the thread calls commit and prune of the
// derived class, so that class's destructor has to call stop_writer first.
Store::~Store() = default;

// Loads with a filter that accepts the listed keys; an empty list accepts none.
StoredState Store::load_robots(const std::vector<std::string>& robots) {
  return load(
      [&robots](const std::string& key) { return std::find(robots.begin(), robots.end(), key) != robots.end(); });
}

// To be called last in a derived constructor, since the thread uses the derived class at once. The
// prune time is set before the thread exists; afterwards the writer alone changes it.
void Store::start_writer() {
  last_prune_ = clock_();
  writer_ = std::jthread([this](std::stop_token stop) { writer_loop(stop); });
}

// Groups already queued are still committed, as the loop returns only once nothing is pending. A
// second call finds no thread to join and does nothing.
void Store::stop_writer() {
  writer_.request_stop();
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// Opens one connection each for writing, reading and checkpointing. The write connection comes
// first because it creates the file, the log mode and the schema that the others and the prepared
// statements rely on.
SqliteStore::SqliteStore(const std::filesystem::path& file, StoreOptions options, WallClock clock)
    : Store(options, std::move(clock)) {
  // With NOMUTEX SQLite does not lock the connection itself, so two threads must not use the same
  // one at once.
  auto open = [&](int flags) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      // A failed open usually still yields a handle, which holds the message and has to be closed.
      // The text is copied first because it belongs to the handle.
      std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw std::runtime_error("cannot open database " + file.string() + ": " + message);
    }
    // A lock held by another connection is waited for this long before a statement fails as busy.
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    return db;
  };
  db_ = open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  try {
    // FULL: a commit is on the disk, not only handed to the system, when it returns; the
    // answers that say "stored" wait for it.
    exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", file);
    exec(db_, options.flush_each_commit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", file);
    bring_schema_up_to_date(db_, file);
    if (options.max_pages > 0) {
      // A write that would grow the file past this many pages fails as if the disk were full.
      exec(db_, ("PRAGMA max_page_count=" + std::to_string(options.max_pages)).c_str(), file);
    }
    // The log is cut back to the checkpoint's size after each checkpoint, and checkpointed
    // by the hook below instead of at SQLite's fixed 1000 pages.
    exec(db_, ("PRAGMA journal_size_limit=" + std::to_string(options.wal_checkpoint_bytes)).c_str(), file);
    // Set before the hook is installed, because the hook compares every commit with this limit,
    // the commits of the prune below included.
    size_log_limit(db_);
    sqlite3_wal_hook(db_, &SqliteStore::on_wal_commit, this);
    prune();
    statements_ = std::make_unique<Statements>(db_);
    read_ = open(SQLITE_OPEN_READONLY);
    checkpoint_ = open(SQLITE_OPEN_READWRITE);
    exec(checkpoint_, ("PRAGMA journal_size_limit=" + std::to_string(options.wal_checkpoint_bytes)).c_str(), file);
    // A connection finds the log at its first read; until then its checkpoint finds none
    // and does nothing.
    exec(checkpoint_, "SELECT COUNT(*) FROM sqlite_schema", file);
  } catch (...) {
    // A constructor that throws gets no destructor call, so everything is released here, the
    // statements before their connection. Closing a null handle does nothing, which covers
    // connections not opened yet.
    statements_.reset();
    sqlite3_close(checkpoint_);
    sqlite3_close(read_);
    sqlite3_close(db_);
    throw;
  }
  // The threads start only when nothing above can throw any more. A checkpoint requested by the
  // prune above is not lost: the loop checks the flag before it sleeps.
  checkpointer_ = std::jthread([this](std::stop_token stop) { checkpoint_loop(stop); });
  start_writer();
}

SqliteStore::~SqliteStore() {
  // The writer stops first: its last batches may wait in wait_for_log_room for a checkpoint, and
  // without the checkpointer that wait would run its full ten seconds.
  stop_writer();
  checkpointer_.request_stop();
  checkpoint_wake_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  statements_.reset();
  sqlite3_close(checkpoint_);
  sqlite3_close(read_);
  sqlite3_close(db_);  // the last connection: its close checkpoints what is left
}

// Queues a group that is stored whole or not at all. Its callback runs on the writer thread, after
// the commit was tried, and so holds up later batches while it runs.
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

// Waits for the groups submitted so far, not for later ones: with 7 submitted and 5 finished it
// returns at 7. Calling it from a group's callback would never return, since the writer counts a
// batch as finished only after its callbacks.
void Store::flush() {
  std::unique_lock lock{mutex_};
  std::uint64_t target = submitted_;
  committed_cv_.wait(lock, [&] { return finished_ >= target; });
}

StoreHealth Store::health() const {
  std::lock_guard lock{mutex_};
  return health_;
}

// Replaces the former listener. It is called without the lock, on the writer thread or on the
// thread that calls note_others_heard.
void Store::on_health_change(std::function<void(const StoreHealth&)> listener) {
  std::lock_guard lock{mutex_};
  health_listener_ = std::move(listener);
}

namespace {
// Retention runs at most this often, between batches.
constexpr std::int64_t prune_interval_ms = 60'000;
}  // namespace

// The limit is the larger of the configured size and a quarter of the database. With 4096-byte
// pages and 4 MiB configured that is 1024 pages, but 5000 for a database of 20000 pages. If the
// query fails, the configured size alone counts. The caller passes its own connection, so the
// checkpointer never touches the writer's.
void SqliteStore::size_log_limit(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  std::int64_t page_size = 4096, database_pages = 0;
  if (sqlite3_prepare_v2(db, "SELECT page_size, page_count FROM pragma_page_size, pragma_page_count", -1, &raw,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(raw) == SQLITE_ROW) {
    // The lower bound also keeps the division below from dividing by zero.
    page_size = std::max<std::int64_t>(sqlite3_column_int64(raw, 0), 512);
    database_pages = sqlite3_column_int64(raw, 1);
  }
  sqlite3_finalize(raw);
  log_limit_pages_ = std::max(options_.wal_checkpoint_bytes / page_size, database_pages / 4);
}

// Called by SQLite within each commit on the write connection, with the pages now in the log. It
// only raises a flag, so the checkpoint's disk work falls to the other thread; an error returned
// here would surface as the commit's own.
int SqliteStore::on_wal_commit(void* store, sqlite3*, const char*, int pages) {
  auto* self = static_cast<SqliteStore*>(store);
  self->log_pages_ = pages;
  if (pages > self->log_limit_pages_) {
    {
      std::lock_guard lock{self->checkpoint_mutex_};
      self->checkpoint_wanted_ = true;
    }
    self->checkpoint_wake_.notify_one();
  }
  return SQLITE_OK;
}

void SqliteStore::checkpoint_loop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock{checkpoint_mutex_};
      checkpoint_wake_.wait(lock, stop, [&] { return checkpoint_wanted_; });
      // The wait ends without a request only when a stop was asked for; a request still open at
      // that moment is served first.
      if (!checkpoint_wanted_) return;
      // Cleared before the checkpoint runs, so a request made meanwhile leads to another round.
      checkpoint_wanted_ = false;
      ++checkpoints_started_;
    }
    // Passive: neither readers nor the writer are waited for; what is still in use is
    // checkpointed next time.
    sqlite3_wal_checkpoint_v2(checkpoint_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    size_log_limit(checkpoint_);
    {
      std::lock_guard lock{checkpoint_mutex_};
      ++checkpoints_;
    }
    checkpoint_done_.notify_all();
  }
}

// Holds the writer back when the log outgrows its limit by more than a quarter: with a limit of
// 1000 pages, up to 1250 are left to the background checkpoint. It runs before the batch's
// transaction and goes by the size the last commit reported.
void SqliteStore::wait_for_log_room() {
  const std::int64_t limit = log_limit_pages_;
  if (log_pages_ <= limit + limit / 4) return;
  // The log restarts from its beginning at the next commit once a checkpoint has caught
  // up; a checkpoint that cannot (a reader holds the log) lets the writer go on after it.
  std::unique_lock lock{checkpoint_mutex_};
  checkpoint_wanted_ = true;
  // A checkpoint already under way may have missed the newest frames. With 5 started and 4
  // finished, the wait is for the sixth to finish, not the fifth.
  const std::uint64_t next = checkpoints_started_ + 1;  // the first to start after this commit's frames
  checkpoint_wake_.notify_one();
  // After ten seconds the batch is written all the same, and the log grows further.
  checkpoint_done_.wait_for(lock, std::chrono::seconds(10), [&] { return checkpoints_ >= next; });
}

// Applies the age limit, then the count limit; a limit of zero or less is off. It runs in the
// constructor and between batches, so no transaction is open around it.
void SqliteStore::prune() {
  const std::int64_t now = clock_();
  // The newest report of each kind per robot stays: it is the robot's last status and reading.
  constexpr const char* newest = "SELECT MAX(id) FROM reports GROUP BY robot, kind";
  if (options_.keep_reports_ms > 0) {
    Statement s = prepare(db_, std::string{"DELETE FROM reports WHERE at < ?1 AND id NOT IN ("} + newest + ")");
    // With the clock at 1,000,000 and 600,000 to keep, reports before 400,000 go and one at
    // exactly 400,000 stays.
    bind_int(s.get(), 1, now - options_.keep_reports_ms);
    run(s.get());
  }
  if (options_.keep_reports_per_robot > 0) {
    // Numbers each robot's reports from the newest down. With 3 to keep, ids 1 and 2 of 1 to 5 are
    // deleted, unless one is the newest of its kind; a robot can therefore keep more than the
    // limit.
    Statement s = prepare(db_, std::string{"DELETE FROM reports WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() "
                                           "OVER (PARTITION BY robot ORDER BY id DESC) AS n FROM reports) "
                                           "WHERE n > ?1) AND id NOT IN ("} +
                                   newest + ")");
    bind_int(s.get(), 1, options_.keep_reports_per_robot);
    run(s.get());
  }
}

// Commits without holding the lock, so submit does not wait for the disk. Whatever is queued
// during one commit becomes the next batch and shares a single transaction.
void Store::writer_loop(std::stop_token stop) {
  std::vector<Group> batch;
  while (true) {
    {
      std::unique_lock lock{mutex_};
      wake_.wait(lock, stop, [&] { return !pending_.empty(); });
      if (pending_.empty()) return;  // stopped with nothing left to write
      // The batch is empty here, so the swap leaves the queue empty, which is what makes the next
      // submit wake the writer.
      batch.swap(pending_);
    }
    // Checked only when a batch arrives: an idle store is not pruned.
    if (clock_() - last_prune_ >= prune_interval_ms) {
      last_prune_ = clock_();
      prune();
    }
    std::vector<WriteResult> results = commit(batch);
    note_outcome(results);
    // Relies on commit returning one result per group, in the batch's order.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(results[i]);
    }
    {
      std::lock_guard lock{mutex_};
      // Counted after the callbacks, so that flush returns only when they have run too.
      finished_ += batch.size();
    }
    committed_cv_.notify_all();
    batch.clear();
  }
}

// Runs one write inside commit's transaction. False means that SQLite refused it and the
// connection holds the message; a write that changed no row still counts as true.
bool SqliteStore::apply(const Write& w, std::map<std::string, write::RobotHeard>& heard, WriteResult& result) {
  Statements& st = *statements_;
  return std::visit(Overloaded{
                        [&](const write::CommandQueued& q) {
                          sqlite3_stmt* s = st.insert_command.get();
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
                          bind_text(s, 2, to_string(report.kind));
                          bind_int(s, 3, report.value);
                          bind_int(s, 4, report.at);
                          bind_text(s, 5, report.peer);
                          bind_text(s, 6, report.robot);
                          // Only telemetry carries these three fields; other kinds store NULL
                          // instead of defaults that would look like data.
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
                        [&](const write::RobotNamed& n) {
                          // An empty name removes the robot's entry instead of storing an empty
                          // one.
                          if (n.name.empty()) {
                            bind_text(st.unname_robot.get(), 1, n.robot);
                            return run(st.unname_robot.get());
                          }
                          bind_text(st.name_robot.get(), 1, n.robot);
                          bind_text(st.name_robot.get(), 2, n.name);
                          return run(st.name_robot.get());
                        },
                        [&](const write::NextCommandDelivered& n) {
                          sqlite3_stmt* s = st.deliver_next.get();
                          bind_text(s, 1, n.robot);
                          bind_int(s, 2, n.at);
                          bind_text(s, 3, n.peer);
                          // Stepped by hand because the returned row has to be read before the
                          // statement is run to its end. With no command waiting the first step is
                          // already done: the write succeeds and delivered stays unset.
                          int rc = sqlite3_step(s);
                          if (rc == SQLITE_ROW) {
                            result.delivered = command_from(s);
                            rc = sqlite3_step(s);
                          }
                          sqlite3_reset(s);
                          sqlite3_clear_bindings(s);
                          return rc == SQLITE_DONE;
                        },
                        [&](const write::RobotHeard& h) {
                          // Only the latest contact matters; written once per batch.
                          auto [it, fresh] = heard.try_emplace(h.robot, h);
                          // Contacts at 100, 90 and 120 leave 120; of two at the same time the
                          // later in the batch wins.
                          if (!fresh && h.at >= it->second.at) it->second = h;
                          return true;
                        },
                    },
                    w);
}

// Writes the batch in one transaction. A group that fails or conflicts is undone alone while the
// others go on; if the transaction itself is lost, every group is reported as failed.
std::vector<WriteResult> SqliteStore::commit(std::vector<Group>& batch) {
  wait_for_log_room();
  Statements& st = *statements_;
  std::vector<WriteResult> results(batch.size());
  // Overwrites earlier successes as well, ids included, because their rows went with the
  // transaction.
  auto fail_all = [&](const std::string& error) {
    for (WriteResult& r : results) r = {WriteResult::Status::failed, error, {}, {}};
    return results;
  };
  // Takes the write lock at once, so a lock held elsewhere shows here, before any group is
  // applied.
  if (!run(st.begin.get())) return fail_all(sqlite3_errmsg(db_));

  std::map<std::string, write::RobotHeard> heard;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A statement that fails undoes itself; only a group of several needs a savepoint to
    // undo the ones before it. A contact is only noted here, and cannot fail.
    const auto& writes = batch[i].writes;
    // A contact and one report count as one write and need no savepoint; two reports do.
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
      ok = apply(w, heard, results[i]);
      if (!ok) break;
      // The database gives the ids: a row's id is never handed out twice, since the row with
      // the highest id is never deleted (commands stay, retention keeps the newest report).
      if (std::holds_alternative<write::CommandQueued>(w) || std::holds_alternative<write::ReportStored>(w)) {
        // Read right after the insert, as the next one replaces it. The ids follow the order of
        // the group's inserts.
        results[i].ids.push_back(sqlite3_last_insert_rowid(db_));
      }
      // A delivery that changed no row found its command delivered or cleared before it. A
      // confirmation that changes none found it confirmed already, which is no conflict.
      if (std::holds_alternative<write::CommandDelivered>(w) && sqlite3_changes(db_) != 1) {
        ok = false;
        conflict = true;
        break;
      }
    }
    if (ok) {
      // Only merges the group into the transaction; it is not stored until the COMMIT below.
      if (several) run(st.release.get());
      continue;
    }
    // Copied before the rollback statements run, since they would replace the connection's
    // message.
    std::string error = conflict ? "the command is no longer pending" : sqlite3_errmsg(db_);
    if (sqlite3_get_autocommit(db_)) return fail_all(error);  // the database rolled everything back
    if (several) {
      // ROLLBACK TO undoes the writes but keeps the savepoint open, so it has to be released as
      // well.
      run(st.rollback_to.get());
      run(st.release.get());
    }
    results[i] = {conflict ? WriteResult::Status::conflict : WriteResult::Status::failed, error, {}, {}};
  }
  // Written outside the groups' savepoints, one row per robot, so a contact is kept even when its
  // group was undone.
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
    // A COMMIT that fails, for instance as busy, can leave the transaction open, and the next
    // batch's BEGIN would then fail.
    if (!sqlite3_get_autocommit(db_)) run(st.rollback.get());
    return fail_all(error);
  }
  return results;
}

// One failed group marks the store as failing, and only a batch without any marks it as well
// again. Conflicts do not count, as the database did its work.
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
      health_.ok = true;
      health_.error.clear();
      health_.failing_since = 0;
      health_.failed_writes = 0;
    } else {
      // Compared before the fields below are overwritten.
      bool changed = health_.ok || health_.error != error;
      if (health_.ok) health_.failing_since = now;
      health_.ok = false;
      health_.error = error;
      health_.failed_writes += failed;
      // The same error at 0, 400 and 1100 ms is reported at 0 and 1100; the failures between are
      // still counted. A new error text is reported at once.
      if (!changed && now - last_health_report_ < health_report_interval_ms) return;
    }
    last_health_report_ = now;
    listener = health_listener_;
    report = health_;
  }
  // Called after the lock is released, so the listener may itself call health without a deadlock.
  if (listener) listener(report);
}

void Store::note_others_heard(bool heard, const std::string& error) {
  std::function<void(const StoreHealth&)> listener;
  StoreHealth report;
  {
    std::lock_guard lock{mutex_};
    // An unheard_since of zero stands for heard. Nothing is reported while the state stays the
    // same, unless the error text changes.
    if (heard == (health_.unheard_since == 0) && (heard || health_.unheard_error == error)) return;
    // Keeps the time the silence began when only the error changes.
    health_.unheard_since = heard ? 0 : (health_.unheard_since != 0 ? health_.unheard_since : clock_());
    health_.unheard_error = heard ? std::string{} : error;
    listener = health_listener_;
    report = health_;
  }
  if (listener) listener(report);
}

}  // namespace rover::web
