-- The PHP peer's tables, the same as rover-web's for the robot's three paths.
PRAGMA journal_mode = WAL;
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
  peer TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
