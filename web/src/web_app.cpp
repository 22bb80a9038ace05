// Wiring of rover-web's parts.
#include "web_app.h"

#include "api_routes.h"
#include "firmware_routes.h"
#include "static_files.h"

namespace rover::web {

ServerLimits server_limits(const Config& config) {
  ServerLimits limits;
  limits.max_connections = static_cast<std::size_t>(config.max_connections);
  limits.request_deadline = std::chrono::milliseconds(config.request_timeout_ms);
  return limits;
}

namespace {
HttpRouter make_router(const Config& config, RoverService& service, EventHub& hub) {
  HttpRouter router;
  add_firmware_routes(router, service);
  ApiSettings api;
  api.token = config.token;
  api.max_streams = static_cast<std::size_t>(config.max_streams);
  add_api_routes(router, service, hub, api);
  add_page_routes(router, config.static_dir);
  return router;
}
}  // namespace

WebApp::WebApp(const Config& config, WallClock clock)
    : config_(config),
      store_(config.database),
      service_(store_, hub_, std::int64_t{config.connected_window_s} * 1000, std::move(clock)),
      router_(make_router(config_, service_, hub_)),
      server_(router_, server_limits(config_), config_.threads) {}

WebApp::~WebApp() { stop(); }

int WebApp::start() { return server_.start(config_.listen.host, config_.listen.port); }

void WebApp::stop() {
  hub_.close();
  server_.shut_down();
  store_.flush();
}

}  // namespace rover::web
