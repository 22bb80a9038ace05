// JSON API: commands, state, telemetry value, and Server-Sent Events.
#include "api_routes.h"

#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace rover::web {

namespace {

using nlohmann::json;

HttpResponse reply(int status, const json& body) { return text_response(status, body.dump(), "application/json"); }

HttpResponse error(int status, const std::string& message) { return reply(status, json{{"error", message}}); }

// The operator's writes: the token when one is configured, and a JSON body, which a
// page from another site cannot send without the browser asking this server first.
bool admit_write(const HttpRequest& req, HttpResponse& res, const std::string& token, bool needs_body) {
  if (!token.empty() && !bearer_matches(req.header("Authorization"), token)) {
    res = error(401, "missing or wrong token");
    res.header("WWW-Authenticate", "Bearer");
    return false;
  }
  if (needs_body && req.header("Content-Type").rfind("application/json", 0) != 0) {
    res = error(415, "send the body as application/json");
    return false;
  }
  return true;
}

// The integer member `key` of a JSON object body within [min, max].
std::optional<std::int64_t> integer_member(const HttpRequest& req, HttpResponse& res, const char* key,
                                           std::int64_t min, std::int64_t max) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    res = error(400, "body must be a JSON object");
    return std::nullopt;
  }
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) {
    res = error(400, std::string{"'"} + key + "' must be an integer");
    return std::nullopt;
  }
  std::int64_t value = it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(max)
                           ? max + 1
                           : it->get<std::int64_t>();
  if (value < min || value > max) {
    res = error(400, std::string{"'"} + key + "' must be from " + std::to_string(min) + " to " + std::to_string(max));
    return std::nullopt;
  }
  return value;
}

std::string frame(const Event& e) {
  return "id: " + std::to_string(e.seq) + "\nevent: " + e.type + "\ndata: " + e.data + "\n\n";
}

// One listener's Server-Sent Events: a greeting with the sequence number it starts from,
// then the hub's events as they come, a comment line when nothing came for a while.
class EventStreamBody final : public StreamBody {
 public:
  EventStreamBody(EventHub& hub, std::chrono::milliseconds ping)
      : hub_(hub), ping_(ping), after_(hub.last_seq()), last_sent_(std::chrono::steady_clock::now()) {}
  ~EventStreamBody() override {
    if (waker_) hub_.unsubscribe(waker_);
    hub_.leave();
  }

  void start(std::function<void()> wake) override { waker_ = hub_.subscribe(std::move(wake)); }

  Poll poll(std::string& out) override {
    auto now = std::chrono::steady_clock::now();
    if (!greeted_) {
      greeted_ = true;
      last_sent_ = now;
      // The page loads /api/state after this and skips events it already covers.
      out += "retry: 2000\nevent: hello\ndata: {\"seq\":" + std::to_string(after_) + "}\n\n";
      return Poll::more;
    }
    std::vector<Event> events;
    switch (hub_.wait_after(after_, std::chrono::milliseconds{0}, events)) {
      case EventHub::Wait::events:
        for (const Event& e : events) out += frame(e);
        after_ = events.back().seq;
        break;
      case EventHub::Wait::timeout:
        if (now - last_sent_ < ping_) return Poll::more;
        out += ": ping\n\n";
        break;
      case EventHub::Wait::lagged:
        after_ = hub_.last_seq();
        out += "event: resync\ndata: {}\n\n";
        break;
      case EventHub::Wait::closed: return Poll::ended;
    }
    last_sent_ = now;
    return Poll::more;
  }

  std::chrono::milliseconds poll_interval() const override { return ping_; }

 private:
  EventHub& hub_;
  std::chrono::milliseconds ping_;
  std::uint64_t after_;
  std::chrono::steady_clock::time_point last_sent_;
  bool greeted_ = false;
  std::uint64_t waker_ = 0;
};

}  // namespace

bool bearer_matches(const std::string& header, const std::string& token) {
  constexpr std::string_view scheme = "Bearer ";
  if (token.empty() || header.size() != scheme.size() + token.size() || header.rfind(scheme, 0) != 0) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= header[scheme.size() + i] ^ token[i];
  return diff == 0;
}

void add_api_routes(HttpRouter& router, RoverService& service, EventHub& hub, ApiSettings settings) {
  const std::string token = settings.token;

  router.route("GET", "/api/state", [&service, token](const HttpRequest&) {
    json state = service.state_json();
    state["token_required"] = !token.empty();
    return reply(200, state);
  });

  router.route("GET", "/api/commands", [&service](const HttpRequest&) { return reply(200, service.queue_json()); });

  router.route("POST", "/api/commands", [&service, token](const HttpRequest& req) {
    HttpResponse res;
    if (!admit_write(req, res, token, true)) return res;
    auto code = integer_member(req, res, "code", first_command_code, last_command_code);
    if (!code) return res;
    const auto command = service.queue_command(static_cast<int>(*code));
    if (!command) {
      return error(409, "the queue already holds " + std::to_string(RoverService::pending_limit) +
                            " commands: clear it or wait for the robot");
    }
    return reply(201, to_json(*command));
  });

  router.route("DELETE", "/api/commands", [&service, token](const HttpRequest& req) {
    HttpResponse res;
    if (!admit_write(req, res, token, false)) return res;
    return reply(200, json{{"cleared", service.clear_commands()}});
  });

  router.route("GET", "/api/telemetry",
               [&service](const HttpRequest&) { return reply(200, json{{"value", service.telemetry_value()}}); });

  router.route("PUT", "/api/telemetry", [&service, token](const HttpRequest& req) {
    HttpResponse res;
    if (!admit_write(req, res, token, true)) return res;
    auto value = integer_member(req, res, "value", std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
    if (!value) return res;
    service.set_telemetry_value(*value);
    return reply(200, json{{"value", *value}});
  });

  router.route("GET", "/api/events", [&hub, settings](const HttpRequest&) {
    if (!hub.try_join(settings.max_streams)) return error(503, "too many open event streams");
    HttpResponse res;
    res.content_type = "text/event-stream";
    res.header("Cache-Control", "no-cache");
    res.stream = std::make_shared<EventStreamBody>(hub, settings.stream_ping);
    return res;
  });
}

}  // namespace rover::web
