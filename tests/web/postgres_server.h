// A PostgreSQL server of the tests' own, from Debian's packages: initdb and pg_ctl in a
// temporary folder, listening only on a unix socket in it (no port to collide with other
// tests), run as an unprivileged user (nobody when the tests run as root). A guard
// process holds the server: when this process ends, however it ends, the guard stops the
// server and removes the folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace rover::web::test {

class PostgresServer {
 public:
  // This test process's server, started on first use; throws std::runtime_error saying
  // what is missing or what failed (the programs not installed, initdb or pg_ctl's words).
  static PostgresServer& shared();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new, empty database on the server: its libpq address.
  std::string new_database();

 private:
  PostgresServer();
  void stop();

  std::filesystem::path dir_;
  pid_t guard_ = -1;
  int control_ = -1;  // the guard's stdin: closing it stops the server
  int databases_ = 0;
};

}  // namespace rover::web::test
