// Short answers for the robot: the command page, the two reports, the telemetry feed and
// its report. Bad values get 400 and store nothing; a report is acknowledged, and a
// command handed out, only once the database has it.
#include "firmware_routes.h"

#include <limits>

#include "firmware_pages.h"
#include "protocol/firmware_paths.h"
#include "query_value.h"

namespace rover::web {

namespace {

HttpResponse bad_request(const std::string& message) { return text_response(400, message + "\n"); }

// "OK" only for what is on disk; otherwise the robot hears that nothing was kept.
HttpResponse acknowledge(const WriteResult& stored) {
  if (!stored.ok()) return text_response(503, std::string{store_failed_body});
  return text_response(200, std::string{report_ack_body});
}

// The value of `key` as an integer within [min, max], or the 400 answer naming the key.
std::optional<std::int64_t> integer_param(const HttpRequest& req, HttpResponse& res, const char* key,
                                          std::int64_t min, std::int64_t max) {
  if (!req.has_param(key)) {
    res = bad_request(std::string{"missing "} + key);
    return std::nullopt;
  }
  auto value = parse_integer(req.param(key), min, max);
  if (!value) {
    res = bad_request(std::string{"bad "} + key + ": want an integer from " + std::to_string(min) + " to " +
                      std::to_string(max));
  }
  return value;
}

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

WriteDone acknowledge_to(Reply reply) {
  return [reply = std::move(reply)](const WriteResult& stored) { reply(acknowledge(stored)); };
}

}  // namespace

void add_firmware_routes(HttpRouter& router, RoverService& service) {
  router.route_async("GET", std::string{protocol::kCommandPagePath}, [&service](const HttpRequest& req, Reply reply) {
    service.deliver_next(req.peer, [reply = std::move(reply)](const CommandOutcome& fetched) {
      if (!fetched.stored.ok()) return reply(acknowledge(fetched.stored));
      reply(text_response(200, command_page(fetched.command ? std::optional<int>{fetched.command->code} : std::nullopt),
                          "text/html"));
    });
  });

  router.route_async("GET", std::string{protocol::kStatusReportPath}, [&service](const HttpRequest& req, Reply reply) {
    HttpResponse res;
    auto code = integer_param(req, res, protocol::kStatusReportQuery.data(), first_command_code, last_command_code);
    if (!code) return reply(std::move(res));
    service.record_status(static_cast<int>(*code), req.peer, acknowledge_to(std::move(reply)));
  });

  router.route_async("GET", std::string{protocol::kRssiReportPath}, [&service](const HttpRequest& req, Reply reply) {
    HttpResponse res;
    auto rssi = integer_param(req, res, protocol::kRssiReportQuery.data(), min_rssi, max_rssi);
    if (!rssi) return reply(std::move(res));
    service.record_rssi(static_cast<int>(*rssi), req.peer, acknowledge_to(std::move(reply)));
  });

  router.route("GET", "/rest/feed", [&service](const HttpRequest&) {
    return text_response(200, telemetry_feed_body(static_cast<int>(service.telemetry_value())), "application/json");
  });

  router.route_async("GET", "/rest/stats", [&service](const HttpRequest& req, Reply reply) {
    HttpResponse res;
    auto nid = integer_param(req, res, "nid", 0, int32_max);
    if (!nid) return reply(std::move(res));
    std::string ip = req.param("ip");
    if (!is_ipv4_text(ip)) return reply(bad_request("bad ip: want a dotted IPv4 address"));
    std::string app = req.param("app");
    if (!is_short_name(app)) return reply(bad_request("bad app: want 1 to 32 letters, digits, '_', '-' or '.'"));
    auto data = integer_param(req, res, "data", int32_min, int32_max);
    if (!data) return reply(std::move(res));
    service.record_telemetry(*nid, std::move(ip), std::move(app), *data, req.peer, acknowledge_to(std::move(reply)));
  });
}

}  // namespace rover::web
