// JSON API: commands, state, telemetry value, and Server-Sent Events.
#include "api_routes.h"

#include <limits>
#include <memory>

namespace rover::web {

namespace {

using nlohmann::json;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void error(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, json{{"error", message}});
}

// The operator's writes: the token when one is configured, and a JSON body, which a
// page from another site cannot send without the browser asking this server first.
bool admit_write(const httplib::Request& req, httplib::Response& res, const std::string& token, bool needs_body) {
  if (!token.empty() && !bearer_matches(req.get_header_value("Authorization"), token)) {
    res.set_header("WWW-Authenticate", "Bearer");
    error(res, 401, "missing or wrong token");
    return false;
  }
  if (needs_body && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    error(res, 415, "send the body as application/json");
    return false;
  }
  return true;
}

// The integer member `key` of a JSON object body within [min, max].
std::optional<std::int64_t> integer_member(const httplib::Request& req, httplib::Response& res, const char* key,
                                           std::int64_t min, std::int64_t max) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    error(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) {
    error(res, 400, std::string{"'"} + key + "' must be an integer");
    return std::nullopt;
  }
  std::int64_t value = it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(max)
                           ? max + 1
                           : it->get<std::int64_t>();
  if (value < min || value > max) {
    error(res, 400, std::string{"'"} + key + "' must be from " + std::to_string(min) + " to " + std::to_string(max));
    return std::nullopt;
  }
  return value;
}

struct StreamCursor {
  std::uint64_t after = 0;
  bool greeted = false;
};

std::string frame(const Event& e) {
  return "id: " + std::to_string(e.seq) + "\nevent: " + e.type + "\ndata: " + e.data + "\n\n";
}

}  // namespace

bool bearer_matches(const std::string& header, const std::string& token) {
  constexpr std::string_view scheme = "Bearer ";
  if (token.empty() || header.size() != scheme.size() + token.size() || header.rfind(scheme, 0) != 0) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= header[scheme.size() + i] ^ token[i];
  return diff == 0;
}

namespace {

// The robot a request names: the `robot` member of its JSON body, else its `robot` query
// parameter. False (with the answer written) when it names none the server drives.
std::optional<std::string> chosen_robot(const httplib::Request& req, httplib::Response& res, RoverService& service,
                                        const json* body = nullptr) {
  std::optional<std::string> requested;
  if (body && body->contains("robot")) {
    if (!(*body)["robot"].is_string()) {
      error(res, 400, "'robot' must be a robot's key (its address) as a string");
      return std::nullopt;
    }
    requested = (*body)["robot"].get<std::string>();
  } else if (req.has_param("robot")) {
    requested = req.get_param_value("robot");
  }
  RobotChoice choice = service.choose_robot(requested);
  if (choice.status != 0) {
    error(res, choice.status, choice.error);
    return std::nullopt;
  }
  return choice.key;
}

// A change the database refused: 503, in words, with the storage state.
bool stored_or_503(httplib::Response& res, const WriteResult& stored, RoverService& service) {
  if (stored.ok()) return true;
  json body = {{"error", "not stored: the server's database failed (" + stored.error + ")"},
               {"storage", to_json(service.storage())}};
  reply(res, 503, body);
  return false;
}

std::optional<json> object_body(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    error(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

}  // namespace

void add_api_routes(httplib::Server& server, RoverService& service, EventHub& hub, ApiSettings settings) {
  const std::string token = settings.token;

  server.Get("/api/state", [&service, token](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> requested;
    if (req.has_param("robot")) requested = req.get_param_value("robot");
    if (requested && !chosen_robot(req, res, service)) return;
    json state = service.state_json(requested);
    state["token_required"] = !token.empty();
    reply(res, 200, state);
  });

  server.Get("/api/robots", [&service](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, service.robots_json());
  });

  server.Get("/api/history", [&service](const httplib::Request& req, httplib::Response& res) {
    auto robot = chosen_robot(req, res, service);
    if (!robot) return;
    reply(res, 200, service.history_json(*robot));
  });

  server.Get("/api/commands", [&service](const httplib::Request& req, httplib::Response& res) {
    auto robot = chosen_robot(req, res, service);
    if (!robot) return;
    reply(res, 200, service.queue_json(*robot));
  });

  server.Post("/api/commands", [&service, token](const httplib::Request& req, httplib::Response& res) {
    if (!admit_write(req, res, token, true)) return;
    auto code = integer_member(req, res, "code", first_command_code, last_command_code);
    if (!code) return;
    auto body = object_body(req, res);
    auto robot = chosen_robot(req, res, service, &*body);
    if (!robot) return;
    CommandOutcome queued = service.queue_command(*robot, static_cast<int>(*code));
    if (queued.queue_full) {
      error(res, 409,
            "the queue already holds " + std::to_string(RoverService::pending_limit) +
                " commands: clear it or wait for the robot");
      return;
    }
    if (!stored_or_503(res, queued.stored, service)) return;
    reply(res, 201, to_json(*queued.command));
  });

  server.Delete("/api/commands", [&service, token](const httplib::Request& req, httplib::Response& res) {
    if (!admit_write(req, res, token, false)) return;
    auto robot = chosen_robot(req, res, service);
    if (!robot) return;
    CommandOutcome cleared = service.clear_commands(*robot);
    if (!stored_or_503(res, cleared.stored, service)) return;
    reply(res, 200, json{{"robot", *robot}, {"cleared", cleared.cleared}});
  });

  server.Post("/api/stop", [&service, token](const httplib::Request& req, httplib::Response& res) {
    if (!admit_write(req, res, token, true)) return;
    auto body = object_body(req, res);
    if (!body) return;
    auto robot = chosen_robot(req, res, service, &*body);
    if (!robot) return;
    CommandOutcome stopped = service.emergency_stop(*robot);
    if (!stored_or_503(res, stopped.stored, service)) return;
    json answer = to_json(*stopped.command);
    answer["cleared"] = stopped.cleared;
    reply(res, 201, answer);
  });

  server.Get("/api/telemetry", [&service](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, json{{"value", service.telemetry_value()}});
  });

  server.Put("/api/telemetry", [&service, token](const httplib::Request& req, httplib::Response& res) {
    if (!admit_write(req, res, token, true)) return;
    auto value = integer_member(req, res, "value", std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
    if (!value) return;
    if (!stored_or_503(res, service.set_telemetry_value(*value), service)) return;
    reply(res, 200, json{{"value", *value}});
  });

  server.Get("/api/events", [&hub, settings](const httplib::Request&, httplib::Response& res) {
    if (!hub.try_join(settings.max_streams)) return error(res, 503, "too many open event streams");
    auto cursor = std::make_shared<StreamCursor>();
    cursor->after = hub.last_seq();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, cursor, ping = settings.stream_ping](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (!cursor->greeted) {
            cursor->greeted = true;
            // The page loads /api/state after this and skips events it already covers.
            out = "retry: 2000\nevent: hello\ndata: {\"seq\":" + std::to_string(cursor->after) + "}\n\n";
            return sink.write(out.data(), out.size());
          }
          std::vector<Event> events;
          switch (hub.wait_after(cursor->after, ping, events)) {
            case EventHub::Wait::events:
              for (const Event& e : events) out += frame(e);
              cursor->after = events.back().seq;
              break;
            case EventHub::Wait::timeout: out = ": ping\n\n"; break;
            case EventHub::Wait::lagged:
              cursor->after = hub.last_seq();
              out = "event: resync\ndata: {}\n\n";
              break;
            case EventHub::Wait::closed: sink.done(); return true;
          }
          return sink.write(out.data(), out.size());
        },
        [&hub](bool) { hub.leave(); });
  });
}

}  // namespace rover::web
