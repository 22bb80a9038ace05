// Wiring of rover-web's parts.
#include "web_app.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>

#include "api_routes.h"
#include "firmware_routes.h"
#include "postgres_store.h"
#include "robot_request_guard.h"
#include "static_files.h"

#include <nlohmann/json.hpp>

namespace rover::web {

ServerLimits server_limits(const Config& config) {
  ServerLimits limits;
  limits.max_connections = static_cast<std::size_t>(config.max_connections);
  limits.request_deadline = std::chrono::milliseconds(config.request_timeout_ms);
  // A tenth of the places are the robot's, and the emergency stop's: no crowd on the page
  // or the API takes them.
  limits.trusted_proxies = config.trusted_proxies;
  // At least 4 places are held back however low the limit: 200 connections reserve 20, while 30
  // would give 3 and so reserve 4.
  limits.reserved_connections = std::max<std::size_t>(limits.max_connections / 10, 4);
  limits.reserved_for = [](std::string_view method, std::string_view path) {
    return is_robot_path(path) || (method == "POST" && path == "/api/stop");
  };
  return limits;
}

namespace {

// Malformed requests are counted, not logged one by one: a line at the 1st, 10th, 100th...
void count_malformed(const std::string& peer, const std::string& reason) {
  static std::atomic<std::uint64_t> count{0};
  // The atomic increment gives each caller its own number, so no two threads log the same mark.
  // mark then climbs to the first power of ten not below n: for n = 10 it stops at 10 and the line
  // is written, for n = 11 it reaches 100 and nothing is.
  const std::uint64_t n = ++count;
  std::uint64_t mark = 1;
  while (mark < n) mark *= 10;
  if (mark != n) return;
  std::cerr << "rover-web: " << n << (n == 1 ? " malformed request" : " malformed requests")
            << " refused so far (the latest from " << peer << ": " << reason << ")\n";
}

// Before any route: the robot's paths take only the robot's requests, and no path answers
// to a Host name the server does not know (a rebound DNS name).
std::optional<HttpResponse> refuse_unless_admitted(const RobotRequestGuard& guard, const HttpRequest& req) {
  // The guard takes a plain list of name and value pairs, so the request's headers are copied into
  // one.
  std::vector<HeaderField> headers;
  headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers.fields()) headers.emplace_back(name, value);
  const bool robot_path = is_robot_path(req.path);
  GuardVerdict verdict = robot_path ? guard.check_robot({req.method, req.peer, headers}) : guard.check_host(headers);
  if (verdict.admitted()) return std::nullopt;
  // Only a 400 counts as malformed; other refusals leave no line in the log.
  if (verdict.status == 400) count_malformed(req.peer, verdict.reason);
  // Robot paths are answered in plain text, the others in JSON. Bytes in the reason that are not
  // valid UTF-8 become replacement characters, where dump would by default throw on them.
  HttpResponse refused = robot_path ? text_response(verdict.status, verdict.reason + "\n")
                                    : text_response(verdict.status,
                                                    nlohmann::json{{"error", verdict.reason}}.dump(
                                                        -1, ' ', false, nlohmann::json::error_handler_t::replace),
                                                    "application/json");
  // HTTP requires a 405 to list the methods the path does allow.
  if (verdict.status == 405) refused.header("Allow", "GET");
  // Whoever sent it is not the robot: nothing more is read from that connection.
  refused.close = robot_path;
  return refused;
}

StoreOptions store_options(const Config& config) {
  StoreOptions options;
  options.busy_timeout = std::chrono::milliseconds{config.busy_timeout_ms};
  options.max_pages = config.database_max_pages;
  options.flush_each_commit = config.flush_each_commit;
  // Widened before multiplying, so the product is worked out in 64 bits: 30 days is 2,592,000,000
  // ms, more than a 32-bit int holds.
  options.keep_reports_ms = std::int64_t{config.keep_reports_days} * 24 * 3600 * 1000;
  options.keep_reports_per_robot = config.keep_reports_per_robot;
  return options;
}

}  // namespace

// A store URL wins over the database file. store_description makes the same choice, so change the
// two together.
std::unique_ptr<Store> open_store(const Config& config, WallClock clock) {
  if (!config.store_url.empty()) return std::make_unique<PostgresStore>(config.store_url, store_options(config), clock);
  return std::make_unique<SqliteStore>(config.database, store_options(config), clock);
}

std::string store_description(const Config& config) {
  return config.store_url.empty() ? "database " + config.database.string()
                                  : "store " + redacted_address(config.store_url);
}

namespace {

// The filter holds guard by reference, so guard must outlive the returned router.
HttpRouter make_router(const Config& config, RoverService& service, EventHub& hub, const RobotRequestGuard& guard) {
  HttpRouter router;
  router.set_filter([&guard](const HttpRequest& req) { return refuse_unless_admitted(guard, req); });
  add_firmware_routes(router, service);
  ApiSettings api;
  api.token = config.token;
  api.max_streams = static_cast<std::size_t>(config.max_streams);
  api.streams_per_address = static_cast<std::size_t>(config.streams_per_address);
  api.reads_need_token = config.reads_need_token;
  add_api_routes(router, service, hub, api);
  add_page_routes(router, config.static_dir);
  return router;
}
}  // namespace

// Members are built in the order web_app.h declares them, whatever the order here: the service
// needs the store and hub, the router needs service, hub and guard, and the server needs the
// router. Moving a declaration could hand out a member not yet built. retire_after_s is multiplied
// before the cast, so a fraction of a second is kept: 1.5 gives 1500 ms.
WebApp::WebApp(const Config& config, WallClock clock)
    : config_(config),
      store_(open_store(config, clock)),
      service_(*store_, hub_,
               ServiceSettings{std::int64_t{config.connected_window_s} * 1000, config.fleet,
                               static_cast<std::int64_t>(config.retire_after_s * 1000)},
               clock),
      guard_(config.server_names.empty() ? default_server_names() : config.server_names, config.robot_from,
             config.robot_headers_any ? RobotHeaders::any : RobotHeaders::host_only),
      router_(make_router(config_, service_, hub_, guard_)),
      server_(router_, server_limits(config_), config_.threads) {}

// This runs even after an explicit stop, so each step in stop must bear being repeated.
WebApp::~WebApp() { stop(); }

int WebApp::start() { return server_.start(config_.listen.host, config_.listen.port); }

// The flush comes last so that it takes in what requests queued while the server was shutting
// down.
void WebApp::stop() {
  hub_.close();
  server_.shut_down();
  store_->flush();
}

}  // namespace rover::web
