// Test helpers: a rover-web started in-process on an ephemeral loopback port with a
// fresh database, raw-socket exchanges as the Wi-Fi module makes them, and a reader of
// the event stream. Every wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

class TestServer {
 public:
  explicit TestServer(std::function<void(Config&)> adjust = {}, WallClock clock = system_now_ms);
  ~TestServer();
  int port() const { return port_; }
  WebApp& app() { return *app_; }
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

// The first column of the first row of `sql` run on the database file, on a connection
// of its own (after the server's writes are flushed).
std::int64_t query_number(const std::filesystem::path& database, const std::string& sql);

// Reads an event stream on its own connection.
class EventStreamReader {
 public:
  explicit EventStreamReader(int port);
  ~EventStreamReader();
  // Reads until `text` has appeared in the stream or the time-out passes.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 5s);
  const std::string& received() const { return received_; }

 private:
  int sock_ = -1;
  std::string received_;
};

}  // namespace rover::web::test
