// Wiring of rover-web's parts and the serving thread.
#include "web_app.h"

#include <fstream>
#include <sstream>

#include "api_routes.h"
#include "firmware_routes.h"
#include "robot_request_guard.h"

namespace rover::web {

namespace {

void add_page_routes(httplib::Server& server, const std::filesystem::path& static_dir) {
  // A decoded NUL would end the file name early ("app.js%00.png" serving app.js).
  server.set_file_request_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find('\0') != std::string::npos) {
      res.status = 404;
      res.body.clear();
    }
  });
  server.set_mount_point("/static", static_dir.string());
  server.Get("/", [index = static_dir / "index.html"](const httplib::Request&, httplib::Response& res) {
    std::ifstream in{index, std::ios::binary};
    if (!in) {
      res.status = 500;
      res.set_content("operator page missing: " + index.string() + "\n", "text/plain");
      return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    res.set_content(text.str(), "text/html; charset=utf-8");
  });
}

// Short bodies for errors that no handler described, JSON under /api.
void set_error_bodies(httplib::Server& server) {
  server.set_error_handler(httplib::Server::HandlerWithResponse{[](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = res.status == 404   ? "not found"
                          : res.status == 400 ? "bad request"
                          : res.status == 413 ? "request too large"
                          : res.status == 416 ? "range not satisfiable"
                                              : "error " + std::to_string(res.status);
    if (req.path.rfind("/api/", 0) == 0) {
      res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
    } else {
      res.set_content(message + "\n", "text/plain");
    }
    return httplib::Server::HandlerResponse::Handled;
  }});
}

// Before any route: the robot's paths take only the robot's requests, and no path answers
// to a Host name the server does not know (a rebound DNS name).
void add_request_guard(httplib::Server& server, const RobotRequestGuard& guard) {
  server.set_pre_routing_handler([&guard](const httplib::Request& req, httplib::Response& res) {
    std::vector<HeaderField> headers;
    headers.reserve(req.headers.size());
    for (const auto& [name, value] : req.headers) headers.emplace_back(name, value);
    const bool robot_path = is_robot_path(req.path);
    GuardVerdict verdict = robot_path ? guard.check_robot({req.method, req.remote_addr, headers})
                                      : guard.check_host(headers);
    if (verdict.admitted()) return httplib::Server::HandlerResponse::Unhandled;
    res.status = verdict.status;
    if (verdict.status == 405) res.set_header("Allow", "GET");
    if (robot_path) {
      res.set_content(verdict.reason + "\n", "text/plain");
    } else {
      res.set_content(nlohmann::json{{"error", verdict.reason}}.dump(), "application/json");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
}

StoreOptions store_options(const Config& config) {
  StoreOptions options;
  options.busy_timeout = std::chrono::milliseconds{config.busy_timeout_ms};
  options.max_pages = config.database_max_pages;
  return options;
}

}  // namespace

WebApp::WebApp(const Config& config, WallClock clock)
    : config_(config),
      store_(config.database, store_options(config), clock),
      service_(store_, hub_, ServiceSettings{std::int64_t{config.connected_window_s} * 1000, config.fleet}, clock),
      guard_(config.server_names.empty() ? default_server_names() : config.server_names, config.robot_from),
      server_(static_cast<std::size_t>(config.threads)) {
  int threads = config_.threads;
  add_request_guard(server_, guard_);
  add_firmware_routes(server_, service_);
  ApiSettings api;
  api.token = config_.token;
  api.max_streams = static_cast<std::size_t>(std::max(1, threads - 2));  // keep workers for the robots
  add_api_routes(server_, service_, hub_, api);
  add_page_routes(server_, config_.static_dir);
  set_error_bodies(server_);
}

WebApp::~WebApp() { stop(); }

int WebApp::start() {
  return server_.start(config_.listen.host, config_.listen.port);
}

void WebApp::stop() {
  hub_.close();
  server_.shut_down();
  store_.flush();
}

}  // namespace rover::web
