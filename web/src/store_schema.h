// The store's schema, created when missing and brought up to date from older versions.
#pragma once

#include <filesystem>

struct sqlite3;

namespace rover::web::sqlite {

// In one transaction; throws std::runtime_error naming `file` when it fails.
void bring_schema_up_to_date(sqlite3* db, const std::filesystem::path& file);

}  // namespace rover::web::sqlite
