// The SQLite store's own helpers: prepared statements, binding, stepping, and the rows it
// reads back. Internal to the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records.h"

namespace rover::web::sqlite {

constexpr const char* report_columns =
    "id, kind, value, at, peer, robot, nid, ip, app, no_reading, search_started_at, search_start_value";
constexpr const char* command_columns =
    "id, code, queued_at, robot, emergency, delivered_at, delivered_to, confirmed_at";

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Throws std::runtime_error naming the database's reason.
Statement prepare(sqlite3* db, std::string_view sql);

inline void bind_int(sqlite3_stmt* s, int index, std::int64_t v) { sqlite3_bind_int64(s, index, v); }
inline void bind_text(sqlite3_stmt* s, int index, std::string_view v) {
  sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
inline void bind_null(sqlite3_stmt* s, int index) { sqlite3_bind_null(s, index); }

std::string column_text(sqlite3_stmt* s, int column);

// Steps a statement to its end and resets it; false when it failed.
bool run(sqlite3_stmt* s);

// Runs `sql`; throws std::runtime_error naming `file` when it fails.
void exec(sqlite3* db, const char* sql, const std::filesystem::path& file);

// A row of `report_columns`; none when its kind is unknown.
std::optional<Report> report_from(sqlite3_stmt* s);
// A row of `command_columns`.
Command command_from(sqlite3_stmt* s);

}  // namespace rover::web::sqlite
