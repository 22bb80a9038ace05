// The two stores side by side for parameterised tests: a fresh store of either kind, and
// SQL run on it from outside rover-web, as another process would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "store.h"

namespace rover::web::test {

enum class StoreKind { sqlite, postgresql };

// For the names of parameterised tests: "SQLite", "PostgreSQL".
std::string store_name(StoreKind kind);
inline void PrintTo(StoreKind kind, std::ostream* out) { *out << store_name(kind); }

// A fresh, empty store's address: a SQLite file in `dir`, or a new database on the tests'
// PostgreSQL server (started on first use; throws when it cannot be).
std::string new_store_address(StoreKind kind, const std::filesystem::path& dir);
bool is_postgresql(const std::string& address);

// The store at `address`, as rover-web opens it.
std::unique_ptr<Store> open_store_at(const std::string& address, StoreOptions options = {},
                                     WallClock clock = system_now_ms);
// The rover-web arguments that put its store at `address`.
std::vector<std::string> store_arguments(const std::string& address);

// Every row of `sql`'s result as text (NULL as empty), on a connection of its own; fails
// the calling test when the query fails.
std::vector<std::vector<std::string>> query_rows(const std::string& address, const std::string& sql);
// Runs statements that return nothing; fails the calling test when they fail.
void exec_sql(const std::string& address, const std::string& sql);

}  // namespace rover::web::test
