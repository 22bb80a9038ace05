// rover-web's command line: what it listens on, where it stores, who may drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "address_range.h"
#include "listen_address.h"

namespace rover::web {

struct Config {
  ListenAddress listen{"127.0.0.1", 8080};
  std::filesystem::path database;     // SQLite file
  std::string store_url;              // a PostgreSQL address (--store); empty: the SQLite file
  std::string token;                  // empty: the API's writes need no token (loopback only)
  std::filesystem::path static_dir;   // the operator page's files
  int threads = 2;                    // I/O threads serving every connection
  int connected_window_s = 30;        // a robot heard within this many seconds counts as connected
  // Names a request's Host header may carry besides IP addresses and loopback names;
  // default: the names the firmware and the telemetry probe are built to reach.
  std::vector<std::string> server_names;
  std::vector<AddressRange> robot_from;  // who may act as a robot; empty: anyone who reaches the port
  std::vector<AddressRange> trusted_proxies;  // whose PROXY header or X-Forwarded-For names the client
  bool robot_headers_any = false;        // --robot-headers any: the module sends more than Host
  bool fleet = false;                   // robots told apart by source address
  double retire_after_s = 24 * 3600;    // a fleet's robot not heard this long leaves the list
  bool flush_each_commit = true;        // --sync full (default) or process
  int keep_reports_days = 365;          // reports older are deleted; 0: kept for ever
  std::int64_t keep_reports_per_robot = 100'000;  // newest kept per robot; 0: all
  // Not on the command line: how long a write waits for another process's lock, and a
  // cap on the database's pages (tests make the store fail with them).
  int busy_timeout_ms = 2000;
  std::int64_t database_max_pages = 0;
  int max_connections = 10000;        // open connections at most
  int max_streams = 64;               // open event streams (page viewers) at most, per pool
  int streams_per_address = 4;        // with a token: streams without it from one address
  bool reads_need_token = false;      // --read-access token
  int request_timeout_ms = 5000;      // a whole request must arrive within this
};

// The server names a Host header may carry when --server-name is not given.
std::vector<std::string> default_server_names();

// What the command line asks for: a configuration to run, or an exit with a message
// (help text on standard output with code 0, a one-line error with code 2).
struct ExitRequest {
  int code = 0;
  std::string message;
};

// `program_dir` is where the defaults for the database and the static folder live.
std::variant<Config, ExitRequest> parse_options(int argc, const char* const* argv,
                                                const std::filesystem::path& program_dir);

}  // namespace rover::web
