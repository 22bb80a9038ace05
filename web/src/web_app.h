// rover-web assembled: storage, state, event hub, the routes and the HTTP server.
#pragma once

#include <memory>

#include "event_hub.h"
#include "http_router.h"
#include "http_server.h"
#include "options.h"
#include "robot_request_guard.h"
#include "rover_service.h"
#include "store.h"

namespace rover::web {

class WebApp {
 public:
  // Opens the database (throws std::runtime_error with a message when it cannot).
  explicit WebApp(const Config& config, WallClock clock = system_now_ms);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Binds and starts serving in the background; returns the port, or -1 when the
  // address cannot be bound.
  int start();
  // Stops serving and writes out what is still queued for the database.
  void stop();

  RoverService& service() { return service_; }
  Store& store() { return *store_; }
  HttpServer& server() { return server_; }

 private:
  Config config_;
  std::unique_ptr<Store> store_;
  EventHub hub_;
  RoverService service_;
  RobotRequestGuard guard_;
  HttpRouter router_;
  HttpServer server_;
};

// The server's limits as the configuration sets them.
ServerLimits server_limits(const Config& config);

// The store the configuration names: PostgreSQL with --store, else the SQLite file.
std::unique_ptr<Store> open_store(const Config& config, WallClock clock = system_now_ms);
// Where it is, for messages (no password).
std::string store_description(const Config& config);

}  // namespace rover::web
