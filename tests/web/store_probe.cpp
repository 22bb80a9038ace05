// SQLite through its C API, PostgreSQL through libpq.
#include "store_probe.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "postgres_server.h"
#include "postgres_store.h"

namespace rover::web::test {

std::string store_name(StoreKind kind) { return kind == StoreKind::sqlite ? "SQLite" : "PostgreSQL"; }

bool is_postgresql(const std::string& address) { return address.starts_with("postgresql://"); }

std::string new_store_address(StoreKind kind, const std::filesystem::path& dir) {
  if (kind == StoreKind::postgresql) return PostgresServer::shared().new_database();
  // The name is fixed and no file is made here: two calls with the same folder give the same
  // address.
  return (dir / "rover.db").string();
}

std::unique_ptr<Store> open_store_at(const std::string& address, StoreOptions options, WallClock clock) {
  if (is_postgresql(address)) return std::make_unique<PostgresStore>(address, options, std::move(clock));
  return std::make_unique<SqliteStore>(address, options, std::move(clock));
}

std::vector<std::string> store_arguments(const std::string& address) {
  return {is_postgresql(address) ? "--store" : "--db", address};
}

namespace {

std::vector<std::vector<std::string>> postgres_rows(const std::string& address, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  // PQconnectdb returns an object to be freed even when connecting fails, and the error text below
  // is read from it.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn{PQconnectdb(address.c_str()), &PQfinish};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect to " << address << ": " << PQerrorMessage(conn.get());
    return rows;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> r{PQexec(conn.get(), sql.c_str()), &PQclear};
  const ExecStatusType status = PQresultStatus(r.get());
  // A statement without a result set ends in PGRES_COMMAND_OK and has zero tuples, so the loop
  // below adds no rows.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "query failed: " << sql << ": " << PQresultErrorMessage(r.get());
    return rows;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(r.get()); ++c) row.emplace_back(PQgetvalue(r.get(), i, c));
  }
  return rows;
}

std::vector<std::vector<std::string>> sqlite_rows(const std::string& address, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is a failure here instead of a new, empty database.
  if (sqlite3_open_v2(address.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << address << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  // The store under test may hold a lock on the file; wait up to five seconds for it before
  // failing as busy.
  sqlite3_busy_timeout(db, 5000);
  const char* rest = sql.c_str();
  while (rest && *rest) {
    sqlite3_stmt* s = nullptr;
    // Compiles one statement and moves `rest` past it, so the loop runs a whole script and gathers
    // the rows of its statements in one list.
    if (sqlite3_prepare_v2(db, rest, -1, &s, &rest) != SQLITE_OK) {
      ADD_FAILURE() << "query failed: " << sql << ": " << sqlite3_errmsg(db);
      break;
    }
    if (!s) continue;  // only white space left
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        const unsigned char* text = sqlite3_column_text(s, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "query failed: " << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace

std::vector<std::vector<std::string>> query_rows(const std::string& address, const std::string& sql) {
  return is_postgresql(address) ? postgres_rows(address, sql) : sqlite_rows(address, sql);
}

void exec_sql(const std::string& address, const std::string& sql) { query_rows(address, sql); }

}  // namespace rover::web::test
