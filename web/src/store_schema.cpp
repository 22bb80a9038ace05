// The schema and its migrations: columns that databases of earlier versions lack,
// indexes, and data moved to where it lives now.
#include "store_schema.h"

#include <string>
#include <string_view>

#include "store_sqlite.h"

namespace rover::web::sqlite {

namespace {

// Brings a database to the current layout in one transaction: missing tables, then missing
// columns, then indexes, then the data that moved. CREATE TABLE IF NOT EXISTS leaves an existing
// table as it is, so older tables gain their columns separately, and before the indexes that name
// them. The steps find nothing left to do on a current database, so the whole sequence can be
// repeated.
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
CREATE TABLE IF NOT EXISTS robot_names (
  key TEXT PRIMARY KEY,
  name TEXT NOT NULL
);
)sql";

// Columns that databases of earlier versions lack.
struct AddedColumn {
  const char* table;
  const char* column;
  // SQLite accepts NOT NULL on an added column only with a non-null default, which existing rows
  // then take.
  const char* declaration;
};
// A new column belongs both in the schema above, for new databases, and here, for existing ones,
// with the same declaration.
constexpr AddedColumn added_columns[] = {
    {"commands", "robot", "TEXT NOT NULL DEFAULT 'robot'"},
    {"commands", "emergency", "INTEGER NOT NULL DEFAULT 0"},
    {"commands", "confirmed_at", "INTEGER"},
    {"reports", "robot", "TEXT NOT NULL DEFAULT 'robot'"},
    {"reports", "no_reading", "INTEGER NOT NULL DEFAULT 0"},
    {"reports", "search_started_at", "INTEGER"},
    {"reports", "search_start_value", "INTEGER"},
};

// SQLite uses a partial index only where the query's own condition implies the index's, so these
// WHERE clauses must stay in step with the queries.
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

bool has_column(sqlite3* db, const char* table, const char* column) {
  Statement s = prepare(db, std::string{"SELECT 1 FROM pragma_table_info('"} + table + "') WHERE name = ?1");
  bind_text(s.get(), 1, std::string_view{column});
  return sqlite3_step(s.get()) == SQLITE_ROW;
}

}  // namespace

void bring_schema_up_to_date(sqlite3* db, const std::filesystem::path& file) {
  // IMMEDIATE takes the write lock before the columns are checked. Otherwise two processes could
  // both find one missing, and the second ALTER would fail.
  exec(db, "BEGIN IMMEDIATE", file);
  exec(db, schema, file);
  for (const AddedColumn& c : added_columns) {
    // ADD COLUMN has no IF NOT EXISTS form, so the check has to come first.
    if (has_column(db, c.table, c.column)) continue;
    exec(db, (std::string{"ALTER TABLE "} + c.table + " ADD COLUMN " + c.column + " " + c.declaration).c_str(), file);
    // Runs only when the column is added, so flags stored later are not overwritten. An old rssi
    // row with value 0 gets no_reading = 1; other rows keep the default 0.
    if (std::string_view{c.column} == "no_reading") {
      exec(db, "UPDATE reports SET no_reading = 1 WHERE kind = 'rssi' AND value = 0", file);
    }
  }
  exec(db, indexes, file);
  // Needs the robots table. OR IGNORE keeps a contact already stored there, a missing peer becomes
  // an empty string, and the DELETE leaves nothing to move next time.
  exec(db, move_last_heard, file);
  exec(db, "COMMIT", file);
}

}  // namespace rover::web::sqlite
