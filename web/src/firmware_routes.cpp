// Short, immediate answers for the robot: the command page, the two reports, the
// telemetry feed and its report. Bad values get 400 and store nothing.
#include "firmware_routes.h"

#include <limits>

#include "firmware_pages.h"
#include "query_value.h"

namespace rover::web {

namespace {

void bad_request(httplib::Response& res, const std::string& message) {
  res.status = 400;
  res.set_content(message + "\n", "text/plain");
}

// "OK" only for what is on disk; otherwise the robot hears that nothing was kept.
void acknowledge(httplib::Response& res, const WriteResult& stored) {
  if (!stored.ok()) {
    res.status = 503;
    res.set_content(std::string{store_failed_body}, "text/plain");
    return;
  }
  res.set_content(std::string{report_ack_body}, "text/plain");
}

// The value of `key` as an integer within [min, max], or a 400 answer naming the key.
std::optional<std::int64_t> integer_param(const httplib::Request& req, httplib::Response& res, const char* key,
                                          std::int64_t min, std::int64_t max) {
  if (!req.has_param(key)) {
    bad_request(res, std::string{"missing "} + key);
    return std::nullopt;
  }
  auto value = parse_integer(req.get_param_value(key), min, max);
  if (!value) {
    bad_request(res, std::string{"bad "} + key + ": want an integer from " + std::to_string(min) + " to " +
                         std::to_string(max));
  }
  return value;
}

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

}  // namespace

void add_firmware_routes(httplib::Server& server, RoverService& service) {
  server.Get("/Telvora/feed/index.php", [&service](const httplib::Request& req, httplib::Response& res) {
    CommandOutcome fetched = service.deliver_next(req.remote_addr);
    if (!fetched.stored.ok()) return acknowledge(res, fetched.stored);
    res.set_content(command_page(fetched.command ? std::optional<int>{fetched.command->code} : std::nullopt),
                    "text/html");
  });

  server.Get("/Telvora/status.php", [&service](const httplib::Request& req, httplib::Response& res) {
    auto code = integer_param(req, res, "statusmotor", first_command_code, last_command_code);
    if (!code) return;
    acknowledge(res, service.record_status(static_cast<int>(*code), req.remote_addr));
  });

  server.Get("/Telvora/registra.php", [&service](const httplib::Request& req, httplib::Response& res) {
    auto rssi = integer_param(req, res, "rssi", min_rssi, max_rssi);
    if (!rssi) return;
    acknowledge(res, service.record_rssi(static_cast<int>(*rssi), req.remote_addr));
  });

  server.Get("/rest/feed", [&service](const httplib::Request&, httplib::Response& res) {
    res.set_content(telemetry_feed_body(static_cast<int>(service.telemetry_value())), "application/json");
  });

  server.Get("/rest/stats", [&service](const httplib::Request& req, httplib::Response& res) {
    auto nid = integer_param(req, res, "nid", 0, int32_max);
    if (!nid) return;
    std::string ip = req.get_param_value("ip");
    if (!is_ipv4_text(ip)) return bad_request(res, "bad ip: want a dotted IPv4 address");
    std::string app = req.get_param_value("app");
    if (!is_short_name(app)) return bad_request(res, "bad app: want 1 to 32 letters, digits, '_', '-' or '.'");
    auto data = integer_param(req, res, "data", int32_min, int32_max);
    if (!data) return;
    acknowledge(res, service.record_telemetry(*nid, std::move(ip), std::move(app), *data, req.remote_addr));
  });
}

}  // namespace rover::web
