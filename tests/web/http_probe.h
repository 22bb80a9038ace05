// Test helpers: a rover-web started in-process on an ephemeral loopback port with a
// fresh database, raw-socket exchanges as the Wi-Fi module makes them, and a reader of
// the event stream. Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "store_probe.h"
#include "web_app.h"

namespace rover::web::test {

using namespace std::chrono_literals;

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// On a fresh store of `store`'s kind, unless `adjust` names another (config.store_url).
class TestServer {
 public:
  explicit TestServer(std::function<void(Config&)> adjust = {}, WallClock clock = system_now_ms,
                      StoreKind store = StoreKind::sqlite);
  ~TestServer();
  int port() const { return port_; }
  WebApp& app() { return *app_; }
  // The SQLite file, or the PostgreSQL address.
  const std::filesystem::path& database() const { return database_; }

 private:
  TempDir dir_;
  std::filesystem::path database_;
  std::unique_ptr<WebApp> app_;
  int port_ = -1;
};

// Connects, sends `request` as given, reads until the server closes; the bytes received.
// Fails the calling test (and returns what arrived) if the server does not close in time.
std::string raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout = 5s);
// The same without failing the test: nullopt when there was no connection or no close in
// time (a server being killed).
std::optional<std::string> try_raw_exchange(int port, std::string_view request,
                                            std::chrono::milliseconds timeout = 5s);
// The same from a given loopback source address ("127.0.0.2"), as one robot of a fleet.
std::string raw_exchange_from(const std::string& source, int port, std::string_view request,
                              std::chrono::milliseconds timeout = 5s);

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};
HttpAnswer split_answer(const std::string& raw);

// A connection that is opened and then left idle, closed with the object.
class IdleConnection {
 public:
  explicit IdleConnection(int port);
  ~IdleConnection();
  IdleConnection(IdleConnection&& other) noexcept : sock_(std::exchange(other.sock_, -1)) {}
  bool connected() const { return sock_ >= 0; }

 private:
  int sock_ = -1;
};

// The firmware's own request: request line, Host header, empty line.
std::string module_request(std::string_view path);

// The first column of the first row of `sql` run on the database file (or PostgreSQL
// address), on a connection of its own (after the server's writes are flushed).
std::int64_t query_number(const std::filesystem::path& database, const std::string& sql);

// A blocking TCP connection to 127.0.0.1:`port`, or -1; from the loopback address
// `source` when one is given.
int connect_to(int port, const std::string& source = {});

// The resident memory of this process, in bytes (VmRSS).
std::size_t resident_bytes();

// How soon a responsive server answers the watching robot: well inside the 5 s deadlines
// after which the server drops a client that holds a place, which a starved robot would
// wait for; a second was too little on a machine with five times more runnable work than
// cores (the suite three times at once beside other builds).
inline constexpr std::chrono::milliseconds kRobotAnswerWithin{2500};

// A robot fetching its command page every `interval` on a thread of its own, as long
// as the object lives (at most `limit`): the slowest answer and the fetches that got
// none within kRobotAnswerWithin show whether the server stayed responsive throughout.
class RobotWatch {
 public:
  explicit RobotWatch(int port, std::chrono::milliseconds interval = 100ms, std::chrono::seconds limit = 60s);
  ~RobotWatch();
  // Stops the robot; call before reading the figures.
  void stop();
  int fetches() const { return fetches_; }
  int unanswered() const { return unanswered_; }
  std::chrono::milliseconds slowest() const { return slowest_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fetches_ = 0;
  int unanswered_ = 0;
  std::chrono::milliseconds slowest_{0};
};

// The rover-web program in a process of its own on an ephemeral loopback port, with a
// fresh database and, if given, a lower limit on its file descriptors. It starts with no
// descriptor of the test's open but standard input, output and error and, if asked,
// `open_at_start` more, as a shell or a supervisor may leave them; so what it can use
// does not depend on what ran the test.
class ChildServer {
 public:
  explicit ChildServer(std::vector<std::string> args = {}, int descriptor_limit = 0, int open_at_start = 0);
  ~ChildServer();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // CPU time (user and system) the process has used so far.
  std::chrono::milliseconds cpu_time() const;
  // What it wrote to standard error so far.
  std::string errors();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// Reads an event stream on its own connection.
class EventStreamReader {
 public:
  explicit EventStreamReader(int port);
  // From a loopback `source` address ("127.0.0.2"; empty: the default), with
  // `extra_headers` (each ending in CR LF) and `target` instead of /api/events.
  EventStreamReader(int port, const std::string& source, const std::string& extra_headers,
                    const std::string& target = "/api/events");
  ~EventStreamReader();
  // Reads until `text` has appeared in the stream or the time-out passes.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 5s);
  const std::string& received() const { return received_; }

 private:
  int sock_ = -1;
  std::string received_;
};

}  // namespace rover::web::test
