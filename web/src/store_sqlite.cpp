/*
 * Wraps SQLite's C calls for the store, so that statements come back owned and rows come back as
 * records. A prepared statement is bound, then either run to its end or stepped row by row, with
 * report_from or command_from reading the current row. Preparing and exec throw on failure, while
 * run returns false.
 */
#include "store_sqlite.h"

#include <stdexcept>

namespace rover::web::sqlite {

Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string{"database: cannot prepare statement: "} + sqlite3_errmsg(db));
  }
  return Statement{raw};
}

// NULL and empty text both come back as an empty string.
std::string column_text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text ? std::string{reinterpret_cast<const char*>(text)} : std::string{};
}

bool run(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  // A reset alone keeps the old bindings, so they are cleared too: the next use must bind its
  // values again, and a parameter left out is NULL.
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

namespace {
std::optional<ReportKind> kind_from(std::string_view text) {
  if (text == "status") return ReportKind::status;
  if (text == "rssi") return ReportKind::rssi;
  if (text == "telemetry") return ReportKind::telemetry;
  return std::nullopt;
}

}  // namespace

// Columns are read by position, so these numbers must follow the order in report_columns.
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
  // sqlite3_column_int64 gives 0 for NULL too, so only the column's type tells a missing search
  // from one at 0.
  if (sqlite3_column_type(s, 10) != SQLITE_NULL) {
    r.after_search = CoverageSearch{sqlite3_column_int64(s, 10), sqlite3_column_int(s, 11)};
  }
  return r;
}

// Positions follow command_columns; a NULL time reads as 0.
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

}  // namespace rover::web::sqlite
