// What the database gives back after a restart, a database of the previous schema brought
// up to date, and the store's outcomes: a group is committed whole or not at all, and a
// failing store says so.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "http_probe.h"
#include "service_calls.h"
#include "store.h"
#include "store_probe.h"

namespace rover::web {
namespace {

// Drives the stores at two levels: through RoverService and an event hub, or by submitting writes
// straight to the store. Results are then checked in the service's JSON, in the write outcomes, or
// with SQL on a separate connection. EachStore supplies an address of either kind, which a test
// opens again to play a restart; StoreOutcomes adds an open store and a submit that waits. The
// inner blocks matter, because their end closes a store before its database is opened again or
// counted.
void exec_sql(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ returns from this helper alone: after a failed open the calling test carries on,
  // with the failure recorded.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// A fresh store of each kind.
class EachStore : public ::testing::TestWithParam<test::StoreKind> {
 protected:
  test::TempDir dir;
  // Must stay below `dir`: members are initialised in the order they are declared, and this one
  // needs the folder's path.
  std::string address = test::new_store_address(GetParam(), dir.path());
};

TEST_P(EachStore, StateComesBackAfterARestart) {
  std::int64_t delivered_id = 0;
  {
    // Store, hub and service are declared in this order so that the service, which refers to the
    // other two, is destroyed first. The end of the block closes the store; what the second
    // service shows must have come from the database.
    auto opened = test::open_store_at(address);
    Store& store = *opened;
    EventHub hub;
    RoverService service{store, hub, {}};
    ASSERT_TRUE(test::queue_command(service, 1).stored.ok());
    delivered_id = test::deliver_next(service, "127.0.0.1").command->id;
    // The status arrives after the delivery, and it is what the command's confirmed_at, checked
    // after the restart, comes from.
    EXPECT_TRUE(test::record_status(service, 1, "127.0.0.1").ok());
    for (int rssi : {-70, -55, -48, 0}) EXPECT_TRUE(test::record_rssi(service, rssi, "127.0.0.2").ok());
    EXPECT_TRUE(test::record_telemetry(service, 7, "10.0.0.9", "qeltun", 42, "127.0.0.3").ok());
    // Set after the telemetry report with data 42, so a restart has to bring back 99, the later
    // value.
    EXPECT_TRUE(test::set_telemetry_value(service, 99).ok());
    EXPECT_TRUE(test::queue_command(service, 3).stored.ok());
  }
  auto opened = test::open_store_at(address);
  Store& store = *opened;
  EventHub hub;
  RoverService service{store, hub, {}};
  auto state = service.state_json();
  EXPECT_EQ(state["last_status"]["value"], 1);
  EXPECT_EQ(state["last_rssi"]["value"], 0);
  EXPECT_EQ(state["last_rssi"]["no_reading"], true);
  ASSERT_EQ(state["rssi_history"].size(), 4u);
  EXPECT_EQ(state["rssi_history"][0]["value"], -70);
  // -70 starts a search; -55 is still poor, so the firmware started over; -48 ends that one.
  EXPECT_TRUE(state["rssi_history"][1]["after_search"].is_null());
  EXPECT_EQ(state["rssi_history"][2]["after_search"]["start_value"], -55);
  EXPECT_TRUE(state["rssi_history"][3]["after_search"].is_null());
  // One status, four signal readings and one telemetry report; the telemetry came last and so is
  // at the back.
  ASSERT_EQ(state["recent_reports"].size(), 6u);
  EXPECT_EQ(state["recent_reports"].back()["kind"], "telemetry");
  EXPECT_EQ(state["recent_reports"].back()["ip"], "10.0.0.9");
  EXPECT_EQ(state["telemetry"]["value"], 99);
  EXPECT_EQ(state["robot"]["peer"], "127.0.0.2");  // telemetry is no contact
  ASSERT_EQ(state["queue"].size(), 1u);
  EXPECT_EQ(state["queue"][0]["code"], 3);
  ASSERT_EQ(state["delivered"].size(), 1u);
  EXPECT_EQ(state["delivered"][0]["id"], delivered_id);
  EXPECT_FALSE(state["delivered"][0]["confirmed_at"].is_null());
  // A new command gets an id above every one handed out before.
  EXPECT_GT(test::queue_command(service, 2).command->id, state["queue"][0]["id"].get<std::int64_t>());
}

TEST(Store, DatabaseIsInWalModeAndCommitsToDisk) {
  test::TempDir dir;
  auto file = dir.path() / "wal.db";
  { SqliteStore store{file}; }
  // journal_mode is a property of the file once set.
  EXPECT_EQ(test::query_number(file, "SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
}

TEST(Store, UnopenableFileIsAClearError) {
  try {
    // SQLite creates a missing file but not a missing folder, so the open fails in the
    // constructor. The exception has to name the path, or the user could not tell which file was
    // meant.
    SqliteStore store{"/nonexistent-dir/rover.db"};
    FAIL() << "opened a file in a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string{e.what()}.find("/nonexistent-dir/rover.db"), std::string::npos) << e.what();
  }
}

TEST(Store, DatabaseOfThePreviousSchemaIsBroughtUpToDate) {
  test::TempDir dir;
  auto file = dir.path() / "old.db";
  // These tables have no robot column, which the current schema has in reports. Command 1 was
  // delivered at 1100 and command 2 is still pending, so after the upgrade code 2 must show as
  // delivered and code 4 as queued. The second reading is 0, which has to come back as no reading.
  exec_sql(file, R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE commands (id INTEGER PRIMARY KEY, code INTEGER NOT NULL, queued_at INTEGER NOT NULL,
      delivered_at INTEGER, delivered_to TEXT, cleared_at INTEGER);
    CREATE INDEX commands_pending ON commands (id) WHERE delivered_at IS NULL AND cleared_at IS NULL;
    CREATE TABLE reports (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, value INTEGER NOT NULL, at INTEGER NOT NULL,
      peer TEXT NOT NULL, nid INTEGER, ip TEXT, app TEXT);
    CREATE INDEX reports_kind ON reports (kind, id);
    CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO commands VALUES (1, 2, 1000, 1100, '127.0.0.1', NULL), (2, 4, 1200, NULL, NULL, NULL);
    INSERT INTO reports VALUES (1, 'rssi', -62, 1150, '127.0.0.1', NULL, NULL, NULL),
                               (2, 'rssi', 0, 1160, '127.0.0.1', NULL, NULL, NULL);
    INSERT INTO settings VALUES ('last_heard_at', '1160'), ('last_heard_peer', '127.0.0.1'), ('telemetry_value', '8');
  )sql");
  // Opening is what upgrades the file; the service then loads its state from the result.
  SqliteStore store{file};
  EventHub hub;
  RoverService service{store, hub, {}};
  auto state = service.state_json();
  ASSERT_EQ(state["queue"].size(), 1u);
  EXPECT_EQ(state["queue"][0]["code"], 4);
  EXPECT_EQ(state["robot"]["last_heard_at"], 1160);
  EXPECT_EQ(state["telemetry"]["value"], 8);
  ASSERT_EQ(state["rssi_history"].size(), 2u);
  EXPECT_EQ(state["rssi_history"][1]["no_reading"], true);
  EXPECT_EQ(state["rssi_history"][0]["no_reading"], false);
  ASSERT_EQ(state["delivered"].size(), 1u);
  EXPECT_EQ(state["delivered"][0]["code"], 2);
  // Ids go on after the old rows: 1 and 2 are taken, so the next is 3.
  EXPECT_EQ(test::queue_command(service, 1).command->id, 3);
}

// A reading whose value does not matter to the tests that use it; the id, robot and time are what
// they count and sort by. The robot's key doubles as the peer.
Report rssi_report(std::int64_t id, const std::string& robot, std::int64_t at) {
  Report r;
  r.id = id;
  r.kind = ReportKind::rssi;
  r.value = -60;
  r.at = at;
  r.peer = robot;
  r.robot = robot;
  return r;
}

TEST(StoreSize, TheLogIsCheckpointedAndCutBackNearTheDataSize) {
  test::TempDir dir;
  auto file = dir.path() / "size.db";
  SqliteStore store{file};
  // One commit per report, as robots arriving one by one make them.
  for (std::int64_t id = 1; id <= 600; ++id) {
    store.submit(write::ReportStored{rssi_report(id, "robot", id)});
    // Waits for the commit before the next submit; otherwise the writer could put several reports
    // into one commit and the log would grow differently.
    store.flush();
  }
  // SQLite keeps the log beside the database under this suffix and normally deletes it when the
  // last connection closes, so it is measured while the store is still open.
  auto wal = std::filesystem::path{file.string() + "-wal"};
  ASSERT_TRUE(std::filesystem::exists(wal));
  const auto data = std::filesystem::file_size(file);
  // SQLite's own policy lets it reach 4 MB (1,000 pages) and keeps the file at that size.
  EXPECT_LE(std::filesystem::file_size(wal), std::max<std::uintmax_t>(3 * 512 * 1024, data))
      << "the database holds " << data << " bytes";
  EXPECT_EQ(test::query_number(file, "SELECT COUNT(*) FROM reports"), 600);
}

// The default VFS, except that a flush of a main database file (a checkpoint's: in WAL
// mode a commit flushes only the log) waits while the test holds flushes.
class HeldDatabaseFlushes {
 public:
  // Starts as a copy of the default VFS, so the functions not replaced below stay the default's.
  // base_ has to be declared before vfs_, which is copied from it.
  HeldDatabaseFlushes() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = "held-database-flushes";
    // SQLite allocates this many bytes for a file it opens: the wrapper's own File first, then
    // room for the default VFS's file object right behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    // The 1 makes this the default VFS, so connections that name no VFS go through it from now on.
    // The object must therefore exist before the store under test is opened.
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Open files point back to this object, so they have to be closed by now. The test declares it
  // before the store, which means it is destroyed after it.
  ~HeldDatabaseFlushes() { sqlite3_vfs_unregister(&vfs_); }
  // SQLite holds the address of vfs_, and pAppData holds that of this object; a copy would leave
  // both pointing at the original.
  HeldDatabaseFlushes(const HeldDatabaseFlushes&) = delete;
  HeldDatabaseFlushes& operator=(const HeldDatabaseFlushes&) = delete;

  void hold() {
    std::lock_guard lock{mutex_};
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock{mutex_};
      held_ = false;
    }
    changed_.notify_all();
  }
  // The predicate is tested before waiting too, so a flush that was already stuck when this is
  // called counts. False means that none arrived within the limit.
  bool flush_waits_within(std::chrono::seconds limit) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }

 private:
  struct File {
    sqlite3_file file;  // first: SQLite sees this part
    HeldDatabaseFlushes* owner;
    bool database;
    // `this + 1` is the first byte after this struct, the room that szOsFile reserved for the
    // default VFS's file.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<HeldDatabaseFlushes*>(vfs->pAppData);
    File* f = of(file);
    // SQLite calls xClose after a failed open if pMethods is set. It stays null until the default
    // VFS has opened its part, so close never reaches a file that was not opened.
    f->file.pMethods = nullptr;
    f->owner = self;
    // The log and temporary files are opened with other type flags, so their flushes are never
    // held.
    f->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    // Passes base_ and not `vfs`, because the default VFS's open expects its own structure and
    // pAppData.
    const int rc = self->base_->xOpen(self->base_, name, f->real(), flags, out_flags);
    if (rc == SQLITE_OK) f->file.pMethods = &methods;
    return rc;
  }
  static int sync(sqlite3_file* file, int flags) {
    File* f = of(file);
    if (f->database) {
      std::unique_lock lock{f->owner->mutex_};
      // Counted and announced before the wait, so that flush_waits_within learns of a flush while
      // it is stuck. When flushes are not held, the wait below returns at once.
      ++f->owner->waiting_;
      f->owner->changed_.notify_all();
      f->owner->changed_.wait(lock, [&] { return !f->owner->held_; });
      --f->owner->waiting_;
    }
    // The real flush runs after the mutex is given up, so a slow disk does not block hold, release
    // or another file's flush.
    return f->real()->pMethods->xSync(f->real(), flags);
  }
  static int close(sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); }

  // Everything else goes to the default VFS's file as it is.
  static constexpr sqlite3_io_methods methods = {
      3,
      &close,
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); },
      [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
      &sync,
      [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
      [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
      [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int p, int n, int e, void volatile** m) { return real(f)->pMethods->xShmMap(real(f), p, n, e, m); },
      [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
  };

  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  // Flushes now inside the waiting part of sync; like held_, read and changed under mutex_.
  int waiting_ = 0;
};

// Whether the store commits `write` within `limit`; the outcome may still come later.
bool commits_within(Store& store, Write write, std::chrono::seconds limit) {
  // Shared with the callback, because after a time-out this function returns while the write is
  // still outstanding; a promise on the stack would be gone when the outcome comes.
  auto outcome = std::make_shared<std::promise<bool>>();
  auto committed = outcome->get_future();
  store.submit(std::move(write), [outcome](const WriteResult& r) { outcome->set_value(r.ok()); });
  // get() is reached only when the outcome is there, so it cannot block. A time-out and a failed
  // write both give false.
  return committed.wait_for(limit) == std::future_status::ready && committed.get();
}

TEST(StoreSize, ACommitDoesNotWaitForACheckpointsFlushOfTheDatabase) {
  HeldDatabaseFlushes flushes;
  test::TempDir dir;
  auto file = dir.path() / "held.db";
  StoreOptions options;
  // The log limit is 262,144 bytes. The loop below goes on until the file is larger than 278,528,
  // that is 16 KiB past it, so that a checkpoint is due.
  options.wal_checkpoint_bytes = 256 * 1024;
  auto store = std::make_unique<SqliteStore>(file, options);
  // Held only once the store is open: a flush of the database during opening would wait in the
  // constructor, with the test unable to release it.
  flushes.hold();
  // Released before the store closes, however the test ends: its writer may be waiting.
  std::shared_ptr<void> release_first{nullptr, [&](void*) { flushes.release(); }};
  // One commit per report until the log is past its limit and a checkpoint is asked for.
  const auto wal = std::filesystem::path{file.string() + "-wal"};
  std::int64_t id = 1;
  // Existence is tested first because file_size throws for a missing file, and the log may not be
  // there before the first commit.
  while (!std::filesystem::exists(wal) || std::filesystem::file_size(wal) <= 256 * 1024 + 16 * 1024) {
    ASSERT_LT(id, 5000) << "the log never outgrew its limit";
    ASSERT_TRUE(commits_within(*store, write::ReportStored{rssi_report(id, "robot", id)}, std::chrono::seconds(5)))
        << "report " << id << " was not committed while the checkpoint's flush was held";
    ++id;
  }
  ASSERT_TRUE(flushes.flush_waits_within(std::chrono::seconds(10))) << "no checkpoint flushed the database";
  // The checkpoint is stuck in its flush: the writer goes on.
  EXPECT_TRUE(commits_within(*store, write::ReportStored{rssi_report(id, "robot", id)}, std::chrono::seconds(5)));
  // Runs the deleter, which a shared_ptr made with one does even for a null pointer. The flush has
  // to be let go before the next line closes the store, or closing could wait for it without end.
  release_first.reset();
  store.reset();
  // The loop stored ids 1 to id - 1 and the commit after it stored `id` itself, so the row count
  // equals `id`.
  EXPECT_EQ(test::query_number(file, "SELECT COUNT(*) FROM reports"), id);
}

TEST_P(EachStore, ReportsBeyondTheRetentionGoTheNewestOfEachKindStays) {
  const std::filesystem::path file = address;
  std::int64_t now = 1'000'000;
  // Captures by reference, so moving `now` on later is seen by the store opened after that.
  auto clock = [&now] { return now; };
  {
    auto opened = test::open_store_at(address, {}, clock);
    Store& store = *opened;
    std::int64_t id = 1;
    // Ids 1 to 30 go to robot a, 31 to 35 to b, and the status gets 36; the numbers checked below
    // rest on this order.
    for (int i = 0; i < 30; ++i) store.submit(write::ReportStored{rssi_report(id++, "a", 1000 + i)});
    for (int i = 0; i < 5; ++i) store.submit(write::ReportStored{rssi_report(id++, "b", 2000 + i)});
    Report status = rssi_report(id++, "a", 500);  // old, but the robot's only status
    status.kind = ReportKind::status;
    status.value = 1;
    store.submit(write::ReportStored{status});
    // With default options everything is kept: a has thirty readings and one status, 31 rows.
    store.flush();
  }
  auto count = [&](const char* robot) {
    return test::query_number(file, std::string{"SELECT COUNT(*) FROM reports WHERE robot = '"} + robot + "'");
  };
  EXPECT_EQ(count("a"), 31);
  {
    StoreOptions by_count;
    by_count.keep_reports_per_robot = 10;
    // Opening and closing is enough to apply the retention; no write is needed to set it off.
    auto opened = test::open_store_at(address, by_count, clock);
  }
  EXPECT_EQ(count("a"), 10);  // the newest ten: the status and nine readings
  EXPECT_EQ(count("b"), 5);
  // Robot a's newest ten rows by id are the status, 36, and readings 22 to 30, so 22 is the lowest
  // reading left.
  EXPECT_EQ(test::query_number(file, "SELECT MIN(id) FROM reports WHERE robot = 'a' AND kind = 'rssi'"), 22);
  {
    StoreOptions by_age;
    by_age.keep_reports_ms = 60'000;
    // The clock goes to 4,600,000, which puts the age limit at 4,540,000, while the newest report
    // is from 2004. By age alone nothing would stay; what does is the newest of each kind for each
    // robot.
    now += 3'600'000;
    auto opened = test::open_store_at(address, by_age, clock);
  }
  EXPECT_EQ(count("a"), 2);  // the newest reading and the status
  EXPECT_EQ(count("b"), 1);
  EXPECT_EQ(test::query_number(file, "SELECT MAX(id) FROM reports WHERE robot = 'b'"), 35);
}

// The store's outcomes, straight from the writer, on each store.
class StoreOutcomes : public EachStore {
 protected:
  WriteResult submit(std::vector<Write> group) {
    std::promise<WriteResult> p;
    auto f = p.get_future();
    // Capturing the local promise by reference works here because f.get() waits without a
    // time-out, so this frame outlives the callback.
    store->submit(std::move(group), [&p](const WriteResult& r) { p.set_value(r); });
    return f.get();
  }
  Report report(std::int64_t id, int value) {
    Report r;
    r.id = id;
    r.kind = ReportKind::rssi;
    r.value = value;
    r.robot = "robot";
    r.peer = "127.0.0.1";
    return r;
  }
  // Opened on the base class's address, which is ready by then. On the way out the store is closed
  // before the base class removes the folder.
  std::unique_ptr<Store> store = test::open_store_at(address);
};

TEST_P(StoreOutcomes, AGroupIsCommittedWholeOrNotAtAll) {
  { auto r0 = submit({write::ReportStored{report(1, -60)}}); EXPECT_TRUE(r0.ok()) << r0.error; }
  // The database refuses the second write: the group fails, and its first write with it.
  test::exec_sql(address,
                 GetParam() == test::StoreKind::sqlite
                     ? "CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN NEW.value = -62 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                     : "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "IF NEW.value = -62 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$; "
                       "CREATE TRIGGER refuse BEFORE INSERT ON reports FOR EACH ROW EXECUTE FUNCTION refuse();");
  // In one batch with groups that are stored: only the refused group fails.
  std::vector<std::future<WriteResult>> outcomes;
  // Made at full size at once: the callbacks refer to the elements by index, and a vector that
  // grew would move them.
  std::vector<std::promise<WriteResult>> promises(3);
  const std::vector<std::vector<Write>> groups = {
      {write::ReportStored{report(2, -61)}, write::ReportStored{report(1, -62)}},
      {write::ReportStored{report(3, -63)}},
      {write::ReportStored{report(4, -62)}}};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The future is taken before the submit, since the outcome may be set from the writer's thread
    // at any moment after it. The loop does not wait between groups, which lets the writer batch
    // them.
    outcomes.push_back(promises[i].get_future());
    store->submit(groups[i], [&promises, i](const WriteResult& r) { promises[i].set_value(r); });
  }
  WriteResult r = outcomes[0].get();
  EXPECT_EQ(r.status, WriteResult::Status::failed);
  EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
  EXPECT_TRUE(outcomes[1].get().ok());  // the next group is not held up by it
  EXPECT_EQ(outcomes[2].get().status, WriteResult::Status::failed);
  store->flush();
  // The rows left are -60 from the start and -63 from the second group. The -61 was acceptable in
  // itself but shared a group with the refused -62, so it must be gone.
  EXPECT_EQ(test::query_number(address, "SELECT COUNT(*) FROM reports"), 2);
  EXPECT_EQ(test::query_number(address, "SELECT COUNT(*) FROM reports WHERE value = -61"), 0);
}

TEST_P(StoreOutcomes, IdsComeFromTheDatabaseEvenWhenAnotherWriterAddedRows) {
  Store& mine = *store;
  EventHub hub;
  RoverService service{mine, hub, {}};
  ASSERT_TRUE(test::record_rssi(service, -60, "127.0.0.1").ok());
  // Another instance on the same database adds rows this one never saw.
  test::exec_sql(address,
                 "INSERT INTO reports (kind, value, at, peer) VALUES ('rssi', -70, 1, 'x'), ('rssi', -71, 2, 'x');"
                 "INSERT INTO commands (code, queued_at) VALUES (1, 1), (2, 2);");
  // The first reading has id 1 and the inserted rows took 2 and 3, so this one must be given 4.
  // Counting on from the service's own last id would give 2 and collide. The two inserted commands
  // make the next command's id 3 in the same way.
  WriteResult stored = test::record_rssi(service, -61, "127.0.0.1");
  EXPECT_TRUE(stored.ok()) << stored.error;
  ASSERT_EQ(stored.ids.size(), 1u);
  EXPECT_EQ(stored.ids[0], 4);
  CommandOutcome queued = test::queue_command(service, 3);
  EXPECT_TRUE(queued.stored.ok()) << queued.stored.error;
  ASSERT_TRUE(queued.command);
  EXPECT_EQ(queued.command->id, 3);
  EXPECT_EQ(service.state_json()["last_rssi"]["id"], 4);
}

TEST_P(StoreOutcomes, DeliveringACommandNoLongerPendingIsAConflictNotAFailure) {
  Command c;
  c.id = 1;
  c.robot = "robot";
  ASSERT_TRUE(submit({write::CommandQueued{c}}).ok());
  // Clearing takes command 1 out of the pending ones, so the delivery that follows finds no row it
  // may mark.
  ASSERT_TRUE(submit({write::QueueCleared{"robot", 5}}).ok());
  WriteResult r = submit({write::CommandDelivered{1, 6, "127.0.0.1"}});
  EXPECT_EQ(r.status, WriteResult::Status::conflict);
  // A conflict is a normal answer from a working database and must not turn the store's health to
  // failing.
  EXPECT_TRUE(store->health().ok);
}

TEST_P(StoreOutcomes, TheNextDeliveryTakesTheRobotsOldestPendingCommandOnce) {
  // The database numbers these 1 to 4 in this order, so id 2 belongs to b and a's commands are 1,
  // 3 and 4.
  for (auto [robot, code] : {std::pair{"a", 1}, std::pair{"b", 2}, std::pair{"a", 3}, std::pair{"a", 4}}) {
    Command c;
    c.code = code;
    c.robot = robot;
    ASSERT_TRUE(submit({write::CommandQueued{c}}).ok());
  }
  ASSERT_TRUE(submit({write::CommandDelivered{3, 6, "x"}}).ok());  // the second of a's, by id
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) {
    // The first two calls take a's codes 1 and 4, as 3 is already delivered. The third finds
    // nothing pending, which is still a success, just with no command in `delivered`; b's command
    // is not offered instead.
    WriteResult r = submit({write::NextCommandDelivered{"a", 10 + i, "127.0.0.9"}});
    ASSERT_TRUE(r.ok()) << r.error;
    if (r.delivered) {
      EXPECT_EQ(r.delivered->robot, "a");
      EXPECT_EQ(r.delivered->delivered_at, 10 + i);
      EXPECT_EQ(r.delivered->delivered_to, "127.0.0.9");
      codes.push_back(r.delivered->code);
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{1, 4}));
  EXPECT_EQ(test::query_number(address, "SELECT COUNT(*) FROM commands WHERE delivered_at IS NULL"), 1);  // b's
}

INSTANTIATE_TEST_SUITE_P(Stores, EachStore, ::testing::Values(test::StoreKind::sqlite, test::StoreKind::postgresql),
                         [](const auto& param_info) { return test::store_name(param_info.param); });
// Tests written for StoreOutcomes form a suite of their own; the instantiation of its base class
// above does not run them.
INSTANTIATE_TEST_SUITE_P(Stores, StoreOutcomes, ::testing::Values(test::StoreKind::sqlite, test::StoreKind::postgresql),
                         [](const auto& param_info) { return test::store_name(param_info.param); });

TEST(StoreHealthReport, AFullStoreFailsEveryWriteSaysWhyAndRecoversNothingUnstored) {
  test::TempDir dir;
  auto file = dir.path() / "capped.db";
  // The list and its mutex are declared outside the block so that they outlive the store, whose
  // health callback uses both.
  std::vector<StoreHealth> reports;
  std::mutex m;
  {
    SqliteStore store{file, StoreOptions{std::chrono::milliseconds{100}, 16}};
    store.on_health_change([&](const StoreHealth& h) {
      std::lock_guard lock{m};
      reports.push_back(h);
    });
    int stored = 0, failed = 0;
    // Ends at the fifth failure; the bound of 2000 keeps the test finite if the database never
    // fills.
    for (std::int64_t id = 1; id <= 2000 && failed < 5; ++id) {
      Report r;
      r.id = id;
      r.kind = ReportKind::telemetry;
      r.robot = "robot";
      r.peer = "127.0.0.1";
      r.app = std::string(200, 'x');  // fills pages quickly
      std::promise<WriteResult> p;
      auto f = p.get_future();
      store.submit(write::ReportStored{r}, [&p](const WriteResult& w) { p.set_value(w); });
      (f.get().ok() ? stored : failed)++;
    }
    EXPECT_GT(stored, 0);
    ASSERT_EQ(failed, 5) << "the page cap never filled the database";
    StoreHealth h = store.health();
    EXPECT_FALSE(h.ok);
    EXPECT_NE(h.error.find("full"), std::string::npos) << h.error;
    EXPECT_EQ(h.failed_writes, 5u);
    store.flush();
    // The rows in the file must match the writes reported as stored: a failed write that turned up
    // later would make the count higher.
    EXPECT_EQ(test::query_number(file, "SELECT COUNT(*) FROM reports"), stored);
  }
  std::lock_guard lock{m};
  ASSERT_FALSE(reports.empty());
  // The first change reported is the one to failing; the good state at the start is not announced
  // as a change.
  EXPECT_FALSE(reports.front().ok);
}

}  // namespace
}  // namespace rover::web
