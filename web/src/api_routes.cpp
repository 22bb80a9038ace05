// JSON API: commands, state, telemetry value, and Server-Sent Events.
#include "api_routes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/command_code.h"
#include "records_json.h"

namespace rover::web {

namespace {

using nlohmann::json;

// Text the client sent (a robot key, a name) may be any bytes: what is not UTF-8 is
// replaced, never an exception.
HttpResponse reply(int status, const json& body) {
  return text_response(status, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// "application/json", in any case, with or without parameters ("; charset=utf-8").
bool is_json_media_type(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view wanted = "application/json";
  return type.size() == wanted.size() && std::equal(type.begin(), type.end(), wanted.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

HttpResponse error(int status, const std::string& message) { return reply(status, json{{"error", message}}); }

// The places of the open event streams: those that gave the token, and those that did
// not, in all and per source address, so that no crowd without the token locks the
// operator out.
class StreamPlaces : public std::enable_shared_from_this<StreamPlaces> {
 public:
  StreamPlaces(std::size_t per_pool, std::size_t per_address) : per_pool_(per_pool), per_address_(per_address) {}

  // A place, held until the returned handle goes; none when the pool is full.
  // `per_address_limit`: whether the address's own limit applies.
  std::shared_ptr<void> take(bool with_token, const std::string& peer, bool per_address_limit) {
    std::lock_guard lock{mutex_};
    std::size_t& pool = with_token ? with_token_ : without_token_;
    if (pool >= per_pool_) return nullptr;
    if (per_address_limit && by_address_[peer] >= per_address_) return nullptr;
    ++pool;
    if (per_address_limit) ++by_address_[peer];
    auto self = shared_from_this();
    // Points at the places (non-null) and gives its own back when the last copy goes.
    return std::shared_ptr<void>(self.get(), [self, with_token, peer, per_address_limit](void*) {
      std::lock_guard unlock{self->mutex_};
      --(with_token ? self->with_token_ : self->without_token_);
      if (per_address_limit && --self->by_address_[peer] == 0) self->by_address_.erase(peer);
    });
  }

 private:
  std::mutex mutex_;
  std::size_t per_pool_;
  std::size_t per_address_;
  std::size_t with_token_ = 0;
  std::size_t without_token_ = 0;
  std::map<std::string, std::size_t> by_address_;
};

// Whether the request carries the token: as a bearer header or, for the event stream, in
// its query.
bool gives_token(const HttpRequest& req, const std::string& token) {
  if (token.empty()) return false;
  if (bearer_matches(req.header("Authorization"), token)) return true;
  return req.has_param("token") && bearer_matches("Bearer " + req.param("token"), token);
}

// The operator's reads: the token when the settings want it for reads too.
bool admit_read(const HttpRequest& req, HttpResponse& res, const ApiSettings& settings) {
  if (!settings.reads_need_token || settings.token.empty() || gives_token(req, settings.token)) return true;
  res = error(401, "missing or wrong token (this server wants it for reads too)");
  res.header("WWW-Authenticate", "Bearer");
  return false;
}

// The operator's writes: the token when one is configured, and a JSON body, which a
// page from another site cannot send without the browser asking this server first.
bool admit_write(const HttpRequest& req, HttpResponse& res, const std::string& token, bool needs_body) {
  if (!token.empty() && !bearer_matches(req.header("Authorization"), token)) {
    res = error(401, "missing or wrong token");
    res.header("WWW-Authenticate", "Bearer");
    return false;
  }
  if (needs_body && !is_json_media_type(req.header("Content-Type"))) {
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
  // `robot`: only that robot's events and those of every listener; empty: all.
  // `place`: the stream's place among those allowed, given back with the body.
  EventStreamBody(EventHub& hub, std::chrono::milliseconds ping, std::shared_ptr<void> place, std::string robot = {})
      : hub_(hub),
        ping_(ping),
        robot_(std::move(robot)),
        after_(hub.listen(robot_)),
        last_sent_(std::chrono::steady_clock::now()),
        place_(std::move(place)) {}
  ~EventStreamBody() override {
    if (waker_) hub_.unsubscribe(waker_);
    hub_.unlisten(robot_);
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
        for (const Event& e : events) {
          if (robot_.empty() || e.robot.empty() || e.robot == robot_) out += frame(e);
        }
        after_ = events.back().seq;
        if (out.empty()) return Poll::more;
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
  std::string robot_;
  std::uint64_t after_;
  std::chrono::steady_clock::time_point last_sent_;
  std::shared_ptr<void> place_;
  bool greeted_ = false;
  std::uint64_t waker_ = 0;
};

// The fleet's counts by state, once a second when they changed: what the robot list
// follows instead of every robot's events. It reads the service on its own clock, not on
// the hub's (a fleet's events would wake it thousands of times a second).
class FleetSummaryBody final : public StreamBody {
 public:
  FleetSummaryBody(RoverService& service, std::chrono::milliseconds ping, std::shared_ptr<void> place)
      : service_(service), ping_(ping), place_(std::move(place)) {}

  void start(std::function<void()>) override {}

  Poll poll(std::string& out) override {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < std::chrono::milliseconds{900} && !last_.empty()) return Poll::more;
    last_check_ = now;
    json summary = service_.fleet_summary_json();
    json compare = summary;
    compare.erase("server_time");
    std::string key = compare.dump();
    if (key != last_) {
      last_ = std::move(key);
      out += "event: summary\ndata: " + summary.dump() + "\n\n";
      last_sent_ = now;
    } else if (now - last_sent_ >= ping_) {
      out += ": ping\n\n";
      last_sent_ = now;
    }
    return Poll::more;
  }

  std::chrono::milliseconds poll_interval() const override { return std::chrono::milliseconds{1000}; }

 private:
  RoverService& service_;
  std::chrono::milliseconds ping_;
  std::string last_;
  std::chrono::steady_clock::time_point last_check_{}, last_sent_{};
  std::shared_ptr<void> place_;
};

// The robot a request names: the `robot` member of its JSON body, else its `robot` query
// parameter; or the answer refusing it when it names none the server drives.
std::optional<std::string> chosen_robot(const HttpRequest& req, HttpResponse& res, RoverService& service,
                                        const json* body = nullptr) {
  std::optional<std::string> requested;
  if (body && body->contains("robot")) {
    if (!(*body)["robot"].is_string()) {
      res = error(400, "'robot' must be a robot's key (its address) as a string");
      return std::nullopt;
    }
    requested = (*body)["robot"].get<std::string>();
  } else if (req.has_param("robot")) {
    requested = req.param("robot");
  }
  RobotChoice choice = service.choose_robot(requested);
  if (choice.status != 0) {
    res = error(choice.status, choice.error);
    return std::nullopt;
  }
  return choice.key;
}

// `from` and `to` of a history request: milliseconds since the Unix epoch, from before to.
std::optional<std::pair<std::int64_t, std::int64_t>> time_range(const HttpRequest& req, HttpResponse& res) {
  std::pair<std::int64_t, std::int64_t> range{0, std::numeric_limits<std::int64_t>::max()};
  for (auto [name, out] : {std::pair{"from", &range.first}, std::pair{"to", &range.second}}) {
    if (!req.has_param(name)) continue;
    const std::string text = req.param(name);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 0) {
      res = error(400, std::string{"'"} + name + "' must be a time in milliseconds since 1970 (a whole number)");
      return std::nullopt;
    }
    *out = value;
  }
  if (range.first >= range.second) {
    res = error(400, "'from' must come before 'to'");
    return std::nullopt;
  }
  return range;
}

// A change the database refused: 503, in words, with the storage state.
HttpResponse not_stored(const WriteResult& stored, RoverService& service) {
  return reply(503, json{{"error", "not stored: the server's database failed (" + stored.error + ")"},
                         {"storage", to_json(service.storage())}});
}

}  // namespace

bool bearer_matches(const std::string& header, const std::string& token) {
  constexpr std::string_view scheme = "Bearer ";
  if (token.empty() || header.size() != scheme.size() + token.size() || header.rfind(scheme, 0) != 0) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff = static_cast<unsigned char>(diff | (header[scheme.size() + i] ^ token[i]));
  return diff == 0;
}

void add_api_routes(HttpRouter& router, RoverService& service, EventHub& hub, ApiSettings settings) {
  const std::string token = settings.token;

  // The API's reads, behind the token when the settings want it.
  auto read = [settings](auto handler) {
    return [settings, handler](const HttpRequest& req) -> HttpResponse {
      HttpResponse refused;
      if (!admit_read(req, refused, settings)) return refused;
      return handler(req);
    };
  };

  router.route("GET", "/api/state", read([&service, token](const HttpRequest& req) {
    std::optional<std::string> requested;
    if (req.has_param("robot")) {
      HttpResponse res;
      if (!chosen_robot(req, res, service)) return res;
      requested = req.param("robot");
    }
    json state = service.state_json(requested);
    state["token_required"] = !token.empty();
    return reply(200, state);
  }));

  router.route("GET", "/api/robots", read([&service](const HttpRequest& req) {
    std::string why;
    auto query = parse_robot_list_query(
        [&req](const std::string& name) -> std::optional<std::string> {
          if (!req.has_param(name)) return std::nullopt;
          return req.param(name);
        },
        why);
    if (!query) return error(400, why);
    return reply(200, service.robots_json(*query));
  }));

  // The operator's name for a robot: up to 40 printable characters; empty removes it.
  router.route_async("PUT", "/api/robots/name", [&service, token](const HttpRequest& req, Reply answer) {
    HttpResponse res;
    if (!admit_write(req, res, token, true)) return answer(std::move(res));
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return answer(error(400, "body must be a JSON object"));
    auto robot = chosen_robot(req, res, service, &body);
    if (!robot) return answer(std::move(res));
    auto it = body.find("name");
    if (it == body.end() || !it->is_string()) return answer(error(400, "'name' must be a string"));
    std::string name = it->get<std::string>();
    const auto not_printable = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (name.size() > 40 || std::any_of(name.begin(), name.end(), not_printable)) {
      return answer(error(400, "'name' is at most 40 characters, none of them a control character"));
    }
    service.name_robot(*robot, name, [&service, answer, key = *robot, name](const WriteResult& stored) {
      if (!stored.ok()) return answer(not_stored(stored, service));
      answer(reply(200, json{{"robot", key}, {"name", name}}));
    });
  });

  // The emergency stop for every robot of the list, in one transaction.
  router.route_async("POST", "/api/stop-all", [&service, token](const HttpRequest& req, Reply answer) {
    HttpResponse res;
    if (!admit_write(req, res, token, true)) return answer(std::move(res));
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return answer(error(400, "body must be a JSON object"));
    service.stop_all([&service, answer](const StopAllOutcome& stopped) {
      if (!stopped.stored.ok()) return answer(not_stored(stopped.stored, service));
      auto time_or_null = [](std::int64_t t) { return t == 0 ? json(nullptr) : json(t); };
      answer(reply(201, json{{"robots", stopped.robots},
                             {"cleared", stopped.cleared},
                             {"first_expected_at", time_or_null(stopped.first_expected_at)},
                             {"last_expected_at", time_or_null(stopped.last_expected_at)},
                             {"unforeseen", stopped.unforeseen}}));
    });
  });

  // With `from` or `to` (milliseconds since the Unix epoch): everything in that range.
  router.route("GET", "/api/history", read([&service](const HttpRequest& req) {
    HttpResponse res;
    auto robot = chosen_robot(req, res, service);
    if (!robot) return res;
    if (!req.has_param("from") && !req.has_param("to")) return reply(200, service.history_json(*robot));
    auto range = time_range(req, res);
    if (!range) return res;
    return reply(200, service.history_range_json(*robot, range->first, range->second));
  }));

  router.route("GET", "/api/history.csv", read([&service](const HttpRequest& req) {
    HttpResponse res;
    auto robot = chosen_robot(req, res, service);
    if (!robot) return res;
    auto range = time_range(req, res);
    if (!range) return res;
    HttpResponse csv = text_response(200, service.history_csv(*robot, range->first, range->second), "text/csv; charset=utf-8");
    std::string name = "rover-history-" + *robot + ".csv";
    for (char& c : name) {
      if (c == ':') c = '-';  // an IPv6 key
    }
    csv.header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return csv;
  }));

  // The codes by the operator's words, so that the page repeats none of the wire format.
  router.route("GET", "/api/command-codes", read([](const HttpRequest&) {
                 json commands = json::array();
                 for (const protocol::CommandCode c : protocol::kCommandCodes)
                   commands.push_back({{"code", static_cast<int>(c)}, {"name", protocol::command_name(c)}});
                 return reply(200, json{{"commands", std::move(commands)}});
               }));

  router.route("GET", "/api/commands", read([&service](const HttpRequest& req) {
    HttpResponse res;
    auto robot = chosen_robot(req, res, service);
    if (!robot) return res;
    return reply(200, service.queue_json(*robot));
  }));

  router.route_async("POST", "/api/commands", [&service, token](const HttpRequest& req, Reply answer) {
    HttpResponse res;
    if (!admit_write(req, res, token, true)) return answer(std::move(res));
    auto code = integer_member(req, res, "code", first_command_code, last_command_code);
    if (!code) return answer(std::move(res));
    const json body = json::parse(req.body, nullptr, false);  // an object: integer_member checked it
    auto robot = chosen_robot(req, res, service, &body);
    if (!robot) return answer(std::move(res));
    service.queue_command(*robot, static_cast<int>(*code), [&service, answer](const CommandOutcome& queued) {
      if (queued.queue_full) {
        return answer(error(409, "the queue already holds " + std::to_string(RoverService::pending_limit) +
                                     " commands: clear it or wait for the robot"));
      }
      if (!queued.stored.ok()) return answer(not_stored(queued.stored, service));
      answer(reply(201, to_json(*queued.command)));
    });
  });

  router.route_async("DELETE", "/api/commands", [&service, token](const HttpRequest& req, Reply answer) {
    HttpResponse res;
    if (!admit_write(req, res, token, false)) return answer(std::move(res));
    auto robot = chosen_robot(req, res, service);
    if (!robot) return answer(std::move(res));
    service.clear_commands(*robot, [&service, answer, key = *robot](const CommandOutcome& cleared) {
      if (!cleared.stored.ok()) return answer(not_stored(cleared.stored, service));
      answer(reply(200, json{{"robot", key}, {"cleared", cleared.cleared}}));
    });
  });

  // The emergency stop: the pending commands go, a stop takes their place.
  router.route_async("POST", "/api/stop", [&service, token](const HttpRequest& req, Reply answer) {
    HttpResponse res;
    if (!admit_write(req, res, token, true)) return answer(std::move(res));
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return answer(error(400, "body must be a JSON object"));
    auto robot = chosen_robot(req, res, service, &body);
    if (!robot) return answer(std::move(res));
    service.emergency_stop(*robot, [&service, answer](const CommandOutcome& stopped) {
      if (!stopped.stored.ok()) return answer(not_stored(stopped.stored, service));
      json out = to_json(*stopped.command);
      out["cleared"] = stopped.cleared;
      answer(reply(201, out));
    });
  });

  router.route("GET", "/api/telemetry", read([&service](const HttpRequest&) {
                 return reply(200, json{{"value", service.telemetry_value()}});
               }));

  router.route_async("PUT", "/api/telemetry", [&service, token](const HttpRequest& req, Reply answer) {
    HttpResponse res;
    if (!admit_write(req, res, token, true)) return answer(std::move(res));
    auto value = integer_member(req, res, "value", std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
    if (!value) return answer(std::move(res));
    service.set_telemetry_value(*value, [&service, answer, v = *value](const WriteResult& stored) {
      if (!stored.ok()) return answer(not_stored(stored, service));
      answer(reply(200, json{{"value", v}}));
    });
  });

  auto places = std::make_shared<StreamPlaces>(settings.max_streams, settings.streams_per_address);
  // A stream's place: with the token, one of its own pool; without it, a few per address.
  auto take_place = [settings, places](const HttpRequest& req, HttpResponse& refused) -> std::shared_ptr<void> {
    if (!admit_read(req, refused, settings)) return nullptr;
    // Without a token configured, the server is on loopback and everyone is the operator.
    const bool with_token = !settings.token.empty() && gives_token(req, settings.token);
    auto place = places->take(with_token, req.peer, !settings.token.empty() && !with_token);
    if (!place) {
      refused = error(503, with_token || settings.token.empty()
                               ? "too many open event streams"
                               : "too many open event streams without the token from " + req.peer +
                                     " (give the token: ?token=... or Authorization: Bearer)");
    }
    return place;
  };
  // An event stream's answer: its body holds the stream's place until it ends.
  auto event_stream = [](std::shared_ptr<StreamBody> body) {
    HttpResponse res;
    res.content_type = "text/event-stream";
    res.header("Cache-Control", "no-cache");
    res.stream = std::move(body);
    return res;
  };
  router.route("GET", "/api/events", [&hub, &service, settings, take_place, event_stream](const HttpRequest& req) {
    // The read rule first: only then is the robot named looked up.
    HttpResponse refused;
    auto place = take_place(req, refused);
    if (!place) return refused;
    std::string robot;
    if (req.has_param("robot")) {
      HttpResponse res;
      auto chosen = chosen_robot(req, res, service);
      if (!chosen) return res;
      robot = *chosen;
    }
    return event_stream(std::make_shared<EventStreamBody>(hub, settings.stream_ping, std::move(place), robot));
  });

  router.route("GET", "/api/fleet/events", [&service, settings, take_place, event_stream](const HttpRequest& req) {
    HttpResponse refused;
    auto place = take_place(req, refused);
    if (!place) return refused;
    return event_stream(std::make_shared<FleetSummaryBody>(service, settings.stream_ping, std::move(place)));
  });
}

}  // namespace rover::web
