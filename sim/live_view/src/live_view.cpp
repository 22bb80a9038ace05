// The live page's model and server. record() runs on the simulation's thread for every
// trace record, so it only appends to bounded logs; the page's stream polls for changes.
#include "sim/live_view/live_view.h"

#include <algorithm>
#include <string_view>

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "live_view_page.h"  // kLiveViewPage, generated from sim/live_view/ui/index.html

namespace sim {
namespace {

// Every pass of an event stream waits this long before it looks at the version, so one open page
// gets fewer than seven messages a second (1000 / 150), however many records arrive.
constexpr auto kStreamPeriod = std::chrono::milliseconds(150);

// Reads the integer after "\"key\":" in a flat JSON body; -1 when absent.
long field_int(std::string_view fields, std::string_view key) {
  // The opening quote is part of the pattern, so port is not found inside a key such as "report".
  // In "port":3,"byte":65 the key port gives 3.
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":";
  const auto at = fields.find(pattern);
  if (at == std::string_view::npos) return -1;
  long value = -1;
  const char* first = fields.data() + at + pattern.size();
  // from_chars skips no spaces: unless a number follows the colon directly, value stays -1, the
  // same answer as for an absent key.
  std::from_chars(first, fields.data() + fields.size(), value);
  return value;
}

double number_or(const nlohmann::json& j, std::initializer_list<const char*> keys, double fallback) {
  // The keys are tried in order, and one that holds something other than a number is passed over.
  // contains() goes first because [] on a const object needs the key to exist.
  for (const char* k : keys)
    if (j.contains(k) && j[k].is_number()) return j[k].get<double>();
  return fallback;
}

// A control may come only from the page itself: a page of another site (or one reached
// through a name that resolves to loopback) sends another Origin or Host.
bool from_the_page(const httplib::Request& req, int port) {
  // Compared piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
  const std::string host = req.get_header_value("Host");
  const std::string port_text = std::to_string(port);
  const auto colon = host.rfind(':');
  if (colon == std::string::npos || std::string_view{host}.substr(colon + 1) != port_text) return false;
  const std::string_view name = std::string_view{host}.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  const std::string origin = req.get_header_value("Origin");
  return origin.size() == 7 + host.size() && origin.starts_with("http://") && origin.ends_with(host);
}

}  // namespace

LiveView::LiveView(TraceSink* next) : next_(next) {}

// The server's handlers use this object, and destroying a std::thread that is still joinable would
// terminate the process.
LiveView::~LiveView() { stop(); }

void LiveView::set_world(nlohmann::json world) {
  std::lock_guard lock(mutex_);
  world_ = std::move(world);
  // A stream sends nothing while version_ stays the same, so without this step open pages would
  // keep the old state.
  ++version_;
}

void LiveView::set_speed(double factor) {
  std::lock_guard lock(mutex_);
  speed_ = factor;
  ++version_;
}

void LiveView::set_faults(nlohmann::json faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
  ++version_;
}

// An empty result accepts the control; any other text is the reason sent back. A fault's name is
// looked up under mutex_, so the caller must not hold it.
std::string LiveView::check_control(const nlohmann::json& c) const {
  if (!c.is_object() || !c.contains("what") || !c["what"].is_string()) return "a control is {\"what\":...}";
  const std::string what = c["what"];
  auto finite = [&](const char* key) { return c.contains(key) && c[key].is_number() && std::isfinite(c[key].get<double>()); };
  if (what == "pause" || what == "resume") return {};
  if (what == "speed") {
    // A factor below a thousandth would all but stop the run: that is what pause is for.
    const double f = finite("factor") ? c["factor"].get<double>() : -1;
    // A missing or non-numeric factor has become -1 and is refused here, while 0 passes as a value
    // of its own.
    if (f != 0 && (f < 1e-3 || f > 1e6))
      return "speed needs \"factor\": 0 (as fast as possible) or from 0.001 to 1000000";
    return {};
  }
  if (what == "rssi") {
    // Releasing needs an explicit null; a body with no dbm at all falls through to the next test
    // and is refused.
    if (c.contains("dbm") && c["dbm"].is_null()) return {};
    if (!c.contains("dbm") || !c["dbm"].is_number_integer() || c["dbm"].get<int>() < -120 || c["dbm"].get<int>() > 0)
      return "rssi needs \"dbm\": a whole number from -120 to 0, or null to release it";
    return {};
  }
  if (what == "fault") {
    if (!c.contains("on") || !c["on"].is_boolean()) return "fault needs \"on\": true or false";
    const std::string name = c.value("name", std::string{});
    std::lock_guard lock(mutex_);
    for (const auto& f : faults_)
      if (f.value("name", "") == name) return {};
    return "no fault named '" + name + "'";
  }
  if (what == "position") {
    if (!finite("x") || !finite("y") || std::abs(c["x"].get<double>()) > 1e4 || std::abs(c["y"].get<double>()) > 1e4)
      return "position needs \"x\" and \"y\" in metres";
    if (c.contains("heading_deg") && !finite("heading_deg")) return "position's \"heading_deg\" is a number";
    return {};
  }
  return "unknown control '" + what + "' (pause, resume, speed, rssi, fault, position)";
}

std::vector<nlohmann::json> LiveView::take_controls() {
  std::lock_guard lock(mutex_);
  // Leaving an empty queue behind hands out each control once, in order of arrival, and makes room
  // again under the limit of 1000.
  return std::exchange(pending_controls_, {});
}

bool LiveView::paused() const {
  std::lock_guard lock(mutex_);
  // This is what the page last asked for. What the page is shown as paused is holding_, which
  // hold() and release() set.
  return paused_;
}

void LiveView::hold(Nanos t) {
  {
    std::lock_guard lock(mutex_);
    // A repeated hold() leaves version_ alone, so calling it in a loop does not make the streams
    // send again.
    if (holding_) return;
    holding_ = true;
    now_ = std::max(now_, t);
    ++version_;
  }
  changed_.notify_all();
}

void LiveView::release() {
  {
    std::lock_guard lock(mutex_);
    if (!holding_) return;
    holding_ = false;
    ++version_;
  }
  changed_.notify_all();
}

double LiveView::requested_speed() const {
  std::lock_guard lock(mutex_);
  return speed_;
}

void LiveView::wait_for_request(int timeout_ms) const {
  std::unique_lock lock(mutex_);
  const auto seen = requests_;
  // Comparing with the count at entry ignores other notifications on changed_, such as those of
  // hold() and release(). A stop ends the wait too.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return stopping_ || requests_ != seen; });
}

// Runs inside record(), which already holds mutex_, so it must not lock. The fault list and the
// override shown therefore change when the run records a control, not when the page posts it.
void LiveView::on_control(const nlohmann::json& c) {
  const std::string what = c.value("what", "");
  if (what == "fault") {
    for (auto& f : faults_)
      if (f.value("name", "") == c.value("name", "")) f["on"] = c.value("on", false);
  } else if (what == "rssi") {
    rssi_override_ = c.contains("dbm") ? c["dbm"] : nlohmann::json(nullptr);
  }
}

void LiveView::record(Nanos t, std::string_view ev, std::string_view fields) {
  // The next sink is called before the lock is taken, so a slow one does not keep the server's
  // threads waiting for mutex_.
  if (next_ != nullptr) next_->record(t, ev, fields);
  std::lock_guard lock(mutex_);
  now_ = t;
  ++version_;
  if (ev == "uart") {
    on_uart(fields, t);
  } else if (ev == "pose" || ev == "rssi" || ev == "motor" || ev == "wifly_http" || ev == "world" ||
             ev == "control") {
    on_json(t, ev, fields);
  }
}

void LiveView::on_uart(std::string_view fields, Nanos) {
  const long port = field_int(fields, "port");
  const long byte = field_int(fields, "byte");
  if (port < 0 || byte < 0) return;
  const bool tx = fields.find("\"dir\":\"tx\"") != std::string_view::npos;
  const std::string key = std::to_string(port) + (tx ? "/tx" : "/rx");
  // The log is built only when a key such as "3/tx" first appears; later bytes join the same log.
  auto [it, inserted] = traffic_.try_emplace(key, 2048);
  it->second.push(static_cast<std::uint8_t>(byte));
  if (port == 3 && tx) console_.push(static_cast<char>(byte));
}

void LiveView::on_json(Nanos t, std::string_view ev, std::string_view fields) {
  std::string body = "{";
  body += fields;
  body += "}";
  // A malformed record yields a discarded value instead of an exception, which would otherwise
  // surface in the simulation's thread.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return;
  if (ev == "world") {
    world_ = std::move(j);
    return;
  }
  if (ev == "pose") {
    pose_ = j;
    // Poses go to the trail and not to the events log; a missing coordinate counts as 0.
    trail_.push(nlohmann::json::array({number_or(j, {"x"}, 0), number_or(j, {"y"}, 0)}));
    return;
  }
  if (ev == "control") on_control(j);
  j["t"] = t;
  j["ev"] = std::string(ev);
  // A reading counts where it was taken: its own position, else the last pose.
  const nlohmann::json& where = j.contains("x") ? j : pose_;
  // A reading with neither a position of its own nor a pose to fall back on stays out of the heat
  // map, but still reaches the events log.
  if (ev == "rssi" && where.is_object()) {
    const double dbm = number_or(j, {"dbm"}, NAN);
    if (!std::isnan(dbm)) {
      // floor, because a plain cast rounds towards zero: -0.3 must land in cell -1, not share cell
      // 0 with +0.3.
      const int cx = static_cast<int>(std::floor(number_or(where, {"x"}, 0) / kCellSize));
      const int cy = static_cast<int>(std::floor(number_or(where, {"y"}, 0) / kCellSize));
      auto& cell = heat_[{cx, cy}];
      cell.sum += dbm;
      ++cell.count;
      last_rssi_ = dbm;
    }
  }
  events_.push(std::move(j));
}

nlohmann::json LiveView::update_after(Cursors& cursors) const {
  // One lock covers both reading the logs and moving the cursors, so no record can slip in between
  // and be skipped. The cursors belong to one reader: sharing them would split the data between
  // two pages.
  std::lock_guard lock(mutex_);
  nlohmann::json u;
  u["t"] = now_;
  u["speed"] = speed_;
  u["world"] = world_;
  u["pose"] = pose_;
  u["rssi"] = last_rssi_;
  u["cell_size"] = kCellSize;
  u["paused"] = holding_;
  u["faults"] = faults_;
  u["rssi_override"] = rssi_override_;

  std::string console;
  console_.each_after(cursors.console, [&](char c) { console += c; });
  cursors.console = console_.total();
  u["console"] = std::move(console);

  auto trail = nlohmann::json::array();
  trail_.each_after(cursors.trail, [&](const nlohmann::json& p) { trail.push_back(p); });
  cursors.trail = trail_.total();
  u["trail"] = std::move(trail);

  auto events = nlohmann::json::array();
  events_.each_after(cursors.events, [&](const nlohmann::json& e) { events.push_back(e); });
  cursors.events = events_.total();
  u["events"] = std::move(events);

  auto traffic = nlohmann::json::object();
  for (const auto& [key, log] : traffic_) {
    auto bytes = nlohmann::json::array();
    // The [] adds a cursor for a port and direction first seen after the page connected.
    log.each_after(cursors.traffic[key], [&](std::uint8_t b) { bytes.push_back(b); });
    cursors.traffic[key] = log.total();
    traffic[key] = {{"total", log.total()}, {"bytes", std::move(bytes)}};
  }
  u["traffic"] = std::move(traffic);

  // Averages, not sums: a cell read many times shows its mean reading.
  auto heat = nlohmann::json::array();
  // The whole map is sent each time, not just changes. Readings of -60 and -70 in one cell give
  // -65 with count 2; a cell is created together with its first reading, so the count is not zero.
  for (const auto& [cell, h] : heat_) heat.push_back({cell.first, cell.second, h.sum / h.count, h.count});
  u["heat"] = std::move(heat);
  return u;
}

bool LiveView::serve(const std::string& host, int port, std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  // No SO_REUSEPORT (the library's default): a second simulator on the same port must
  // fail to start rather than take half of the page's requests.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kLiveViewPage, "text/html; charset=utf-8");
  });
  server_->Get("/api/snapshot", [this](const httplib::Request&, httplib::Response& res) {
    Cursors fresh;
    // Console bytes need not be valid UTF-8, on which dump() throws by default; replace
    // substitutes a marker character.
    res.set_content(update_after(fresh).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
  server_->Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto cursors = std::make_shared<Cursors>();
    // The largest value differs from any version reached in practice, so the first pass sends the
    // full state even if nothing has changed.
    auto seen = std::make_shared<std::uint64_t>(~std::uint64_t{0});
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream", [this, cursors, seen](std::size_t, httplib::DataSink& sink) {
      {
        std::unique_lock lock(mutex_);
        // Polls rather than being notified, so the simulation never pays for a wake-up.
        changed_.wait_for(lock, kStreamPeriod, [&] { return stopping_; });
        if (stopping_) return false;
        // True without a write keeps the stream open, whereas false ends it. The lock is released
        // before update_after(), which takes it itself.
        if (version_ == *seen) return true;
        *seen = version_;
      }
      // Without indentation dump() stays on one line and escapes newlines in strings, as an
      // event's data line needs; the blank line ends the event.
      const std::string msg =
          "data: " + update_after(*cursors).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
      return sink.write(msg.data(), msg.size());
    });
  });
  server_->Post("/api/control", [this](const httplib::Request& req, httplib::Response& res) {
    if (!from_the_page(req, port_)) {
      res.status = 403;
      res.set_content("controls come only from the live page itself (Origin and Host)\n", "text/plain");
      return;
    }
    // Only the start is compared, so a charset parameter may follow.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      res.status = 415;
      res.set_content("a control is a JSON body (Content-Type: application/json)\n", "text/plain");
      return;
    }
    const auto control = nlohmann::json::parse(req.body, nullptr, false);
    // The steps below read "what" and "factor" without testing them again, relying on this check.
    const std::string why = control.is_discarded() ? "the body is not JSON" : check_control(control);
    if (!why.empty()) {
      res.status = 400;
      res.set_content(why + "\n", "text/plain");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      const std::string what = control["what"];
      if (what == "pause" || what == "resume") {
        // Pause and speed are states, where the newest request replaces the last; the other
        // controls are queued so that none is lost to a later one.
        paused_ = what == "pause";
      } else if (what == "speed") {
        speed_ = control["factor"].get<double>();
      } else if (pending_controls_.size() < 1000) {
        pending_controls_.push_back(control);
      } else {
        res.status = 503;
        res.set_content("the run has not taken the earlier controls yet\n", "text/plain");
        return;
      }
      // This count is what lets wait_for_request() return; version_ alone would only reach the
      // streams.
      ++requests_;
      ++version_;
    }
    changed_.notify_all();
    res.status = 202;
    res.set_content("{}", "application/json");
  });
  // Port 0 takes any free port (tests); port() tells which.
  port_ = port == 0 ? server_->bind_to_any_port(host.c_str()) : (server_->bind_to_port(host.c_str(), port) ? port : -1);
  // Binding happens before the thread starts, so a failure reaches the caller, and port_ is
  // settled before a handler reads it.
  if (port_ <= 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + " (address in use or not local)";
    server_.reset();
    return false;
  }
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that is already listening: wait for that, within 5 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  return true;
}

void LiveView::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a waiter about to sleep cannot miss it.
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  // The thread uses server_, so it must be joined before the reset. A second stop() finds nothing
  // left to do.
  if (server_thread_.joinable()) server_thread_.join();
  server_.reset();
}

}  // namespace sim
