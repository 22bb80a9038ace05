// Per-robot state in memory, changed only once the store has committed the change.
#include "rover_service.h"

#include <algorithm>

#include "address_range.h"
#include "records_json.h"

namespace rover::web {

namespace {
// A contact is announced at most this often; the page ages the connection state itself.
constexpr std::int64_t heard_event_interval_ms = 1000;
// ... and written to the database at most this often: memory has the latest, and a
// restart needs it only to within seconds (a robot makes a request every 12 s or so).
constexpr std::int64_t heard_write_interval_ms = 10'000;
// A delivery that finds its command cleared meanwhile tries the new head of the queue (an
// emergency stop that came in between); a bound, since each try waits for a commit.
constexpr int delivery_attempts = 3;

using nlohmann::json;
}  // namespace

// Holds each robot's queue, last reports, contact and search in memory, and keeps store and pages
// in step. A request takes the mutex, notes the contact at once and submits its write; the write's
// callback takes the mutex again, applies and publishes the change if it was stored, and calls
// `done` after unlocking. Callbacks look the robot up by key again, since the map may have changed
// meanwhile. Methods ending in `_locked` need the mutex held. Changes made by other instances
// arrive through `follow_elsewhere`.
RoverService::RoverService(Store& store, EventHub& hub, ServiceSettings settings, WallClock clock)
    : store_(store), hub_(hub), settings_(settings), clock_(std::move(clock)) {
  const bool fleet = settings_.fleet;
  // Each mode keeps to its own robots: the single robot's rows are not a fleet member's.
  StoredState stored =
      store_.load([fleet](const std::string& key) { return fleet ? key != single_robot_key : key == single_robot_key; });
  telemetry_value_ = stored.telemetry_value;
  for (auto& [key, s] : stored.robots) {
    RobotState& robot = robots_[key];
    robot.key = key;
    robot.pending.assign(s.pending.begin(), s.pending.end());
    robot.last_status = std::move(s.last_status);
    robot.last_rssi = std::move(s.last_rssi);
    robot.last_delivered = std::move(s.last_delivered);
    robot.last_heard_at = s.last_heard_at;
    robot.last_heard_peer = std::move(s.last_heard_peer);
    // What was loaded is what the database has, so the write interval in `heard_locked` continues
    // from there.
    robot.last_heard_written_at = s.last_heard_at;
    robot.name = std::move(s.name);
    // Load time, not first contact: `retire_locked` counts from the later of this and the last
    // contact, so a robot kept at start gets a full period again.
    robot.created_at = clock_();
    robot.address_order = address_order(key);
    // A poor reading with no contact after it: the robot was searching when we stopped.
    // (Contact is written at most every few seconds, so a fetch just after the reading
    // may be missed here; the robot's next request corrects it.)
    if (robot.last_rssi && robot.last_rssi->value <= rssi_threshold && robot.last_heard_at <= robot.last_rssi->at) {
      robot.search = CoverageSearch{robot.last_rssi->at, static_cast<int>(robot.last_rssi->value)};
    }
    // A report is contact too, and may be newer than the contact last written.
    for (const auto& report : {robot.last_status, robot.last_rssi}) {
      if (report && report->at > robot.last_heard_at) {
        robot.last_heard_at = report->at;
        robot.last_heard_peer = report->peer;
      }
    }
  }
  // The single robot exists even when the store has no rows for it, so that it can be shown and
  // given commands before its first request.
  if (!fleet) robots_[std::string{single_robot_key}].key = single_robot_key;
  // Robots long gone stay in the history but are not loaded as robots.
  for (auto it = robots_.begin(); fleet && it != robots_.end();) {
    const RobotState& r = it->second;
    // A robot with commands waiting, or one never heard from, is kept whatever its age.
    const bool gone = r.pending.empty() && r.last_heard_at != 0 && clock_() - r.last_heard_at >= settings_.retire_after_ms;
    it = gone ? robots_.erase(it) : std::next(it);
  }
  // The callbacks are registered last, once the state they change has been loaded.
  store_.on_health_change([this](const StoreHealth& health) {
    std::lock_guard lock{mutex_};
    storage_ = health;
    publish_locked("storage", storage_json_locked());
  });
  store_.on_change_elsewhere([this](const ChangesElsewhere& changes) { follow_elsewhere(changes); });
}

RoverService::~RoverService() {
  // The order matters: first no new changes are followed, then the flush lets submitted writes
  // finish while `this` is still valid, and the health callback goes last because those writes may
  // still report through it.
  store_.on_change_elsewhere({});
  store_.flush();  // no outcome may arrive for a service that is gone
  store_.on_health_change({});
}

// Another instance served these requests or changed these rows: this one's memory and
// pages follow, the robots' requests from the notices alone, the rest read back.
void RoverService::follow_elsewhere(const ChangesElsewhere& changes) {
  auto own_mode = [this](const std::string& key) {
    // Each mode keeps to its own robots, as at start.
    return !key.empty() && (settings_.fleet ? key != single_robot_key : key == single_robot_key);
  };
  // Requests are applied first and from the notice alone; the rows read back below then fill in
  // whatever the notices did not carry.
  for (const RequestElsewhere& request : changes.requests) {
    if (!own_mode(request.robot)) continue;
    // A request at a time: the robots' own requests wait for one at most.
    std::lock_guard lock{mutex_};
    follow_request_locked(request);
  }
  std::vector<std::string> keys = changes.robots;
  if (changes.everything) {
    // Notices were missed: robots this instance knows may have lost every row load() reads.
    std::lock_guard lock{mutex_};
    for (const auto& [key, robot] : robots_) keys.push_back(key);
    // A key can be both in the notice and in memory; without duplicates each robot is followed
    // once.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  if (keys.empty() && !changes.settings) return;
  // Read without the mutex, so that robots' requests do not wait for the database. Memory may move
  // on meanwhile; the id and time comparisons in `follow_robot_locked` keep a newer report,
  // delivery or contact.
  StoredState stored = store_.load_robots(keys);
  {
    std::lock_guard lock{mutex_};
    // Compared rather than assumed, so an unchanged value publishes nothing.
    if (stored.telemetry_value != telemetry_value_) {
      telemetry_value_ = stored.telemetry_value;
      publish_locked("telemetry", {{"value", telemetry_value_}});
    }
  }
  for (const std::string& key : keys) {
    if (!own_mode(key)) continue;
    std::lock_guard lock{mutex_};
    const std::int64_t now = clock_();
    auto found = stored.robots.find(key);
    // No rows left that load() reads (its queue cleared, its name removed): nothing pending.
    if (found == stored.robots.end() && !robots_.contains(key)) continue;
    // Stands for a robot without rows. Its queue and name are emptied, while reports and the last
    // delivery stay, because absent ones are skipped.
    StoredRobot none;
    follow_robot_locked(key, found == stored.robots.end() ? none : found->second, now);
  }
}

// What the robot's request would have done here, but for what the serving instance wrote.
void RoverService::follow_request_locked(const RequestElsewhere& request) {
  RobotState& robot = robot_locked(request.robot);
  const std::int64_t now = clock_();
  using Kind = RequestElsewhere::Kind;
  if (request.kind == Kind::confirmed) {
    const Command& c = *request.command;
    // Applies to the last delivery only, and once: a repeated notice finds `confirmed_at` set and
    // publishes nothing.
    if (robot.last_delivered && robot.last_delivered->id == c.id && robot.last_delivered->confirmed_at == 0) {
      robot.last_delivered->confirmed_at = c.confirmed_at;
      publish_locked("confirmed", {{"robot", robot.key}, {"id", c.id}, {"confirmed_at", c.confirmed_at}});
    }
    return;
  }
  if (request.kind == Kind::report && request.report->kind == ReportKind::telemetry) {
    publish_locked("report", to_json(*request.report));  // the telemetry client is no contact
    return;
  }
  // Contact moves only forward: a notice may arrive after this instance has heard the robot
  // itself. `was_connected` has to be worked out before `last_heard_at` is overwritten.
  if (request.at > robot.last_heard_at) {
    const bool was_connected =
        robot.last_heard_at != 0 && request.at - robot.last_heard_at <= settings_.connected_window_ms;
    robot.last_heard_at = request.at;
    robot.last_heard_peer = request.peer;
    if (!was_connected || now - robot.last_heard_event_at >= heard_event_interval_ms) {
      robot.last_heard_event_at = now;
      publish_locked("heard", robot.key, [&] { return robot_json_locked(robot, now); });
    }
  }
  if (request.kind == Kind::fetch) {
    // Must come before `last_delivered` is replaced, because it is the previous delivery that this
    // fetch leaves unconfirmed.
    not_confirmed_locked(robot, request.at);
    end_search_locked(robot, "the robot fetched a command instead of reporting the search's reading");
    if (const auto& c = request.command) {
      // Everything up to the delivered id goes: with 5, 6 and 8 pending, a delivery of 6 leaves 8.
      std::erase_if(robot.pending, [&](const Command& p) { return p.id <= c->id; });
      if (!robot.last_delivered || robot.last_delivered->id < c->id) robot.last_delivered = *c;
      json event = queue_json_locked(robot);
      event["delivered"] = to_json(*c);
      publish_locked("queue", std::move(event));
    }
    // A fetch that got no command counts too; it starts an idle cycle.
    robot.cadence.fetched(request.at, request.command ? std::optional<int>{request.command->code} : std::nullopt);
    cadence_changed_locked(robot, now);
    return;
  }
  if (request.kind != Kind::report) return;
  const Report& report = *request.report;
  if (report.kind == ReportKind::status) {
    end_search_locked(robot, "the robot reported a motion instead of the search's reading");
    robot.cadence.reported_status(report.at);
    // A status with the delivered code speaks for that command, and its confirmation comes as a
    // notice of its own. Any other code marks the delivery unconfirmed.
    if (!(robot.last_delivered && robot.last_delivered->code == report.value)) not_confirmed_locked(robot, report.at);
    // Ids decide which report is the latest, so a notice that arrives out of order does not
    // replace a newer one.
    if (!robot.last_status || robot.last_status->id < report.id) robot.last_status = report;
  } else {
    not_confirmed_locked(robot, report.at);
    const bool starts_search = report.value <= rssi_threshold;
    robot.cadence.reported_rssi(report.at, starts_search);
    if (!robot.last_rssi || robot.last_rssi->id < report.id) robot.last_rssi = report;
    // Ends the search if the reading is good or if the serving instance recorded one as ended. A
    // poor reading then starts a new search below, replacing an old one.
    if (robot.search && (!starts_search || report.after_search)) {
      robot.search.reset();
      publish_locked("search", {{"robot", robot.key}, {"search", nullptr}, {"ended", to_json(report)}});
    }
    if (starts_search) {
      robot.search = CoverageSearch{report.at, static_cast<int>(report.value)};
      publish_locked("search",
                     {{"robot", robot.key}, {"search", {{"started_at", report.at}, {"start_value", report.value}}}});
    }
  }
  publish_locked("report", robot.key, [&] { return to_json(report); });
  // Published regardless of the one-second interval, which starts again from here.
  robot.last_heard_event_at = now;
  publish_locked("heard", robot.key, [&] { return robot_json_locked(robot, now); });
}

// Brings one robot in line with its stored rows and publishes an event only for what differs. The
// differences are worked out before memory is overwritten, since they compare the two.
void RoverService::follow_robot_locked(const std::string& key, StoredRobot& s, std::int64_t now) {
  RobotState& robot = robot_locked(key);
  auto ids = [](const auto& commands) {
    std::vector<std::int64_t> out;
    for (const Command& c : commands) out.push_back(c.id);
    return out;
  };
  const bool queue_changed = ids(robot.pending) != ids(s.pending);
  const bool delivered_changed =
      s.last_delivered && (!robot.last_delivered || robot.last_delivered->id < s.last_delivered->id);
  // Only for the same delivery: a newer one is copied whole and already carries its own
  // confirmation.
  const bool confirmed = s.last_delivered && robot.last_delivered && robot.last_delivered->id == s.last_delivered->id &&
                         robot.last_delivered->confirmed_at == 0 && s.last_delivered->confirmed_at != 0;
  robot.pending.assign(s.pending.begin(), s.pending.end());
  if (delivered_changed) robot.last_delivered = s.last_delivered;
  if (queue_changed || delivered_changed) {
    json event = queue_json_locked(robot);
    if (delivered_changed) event["delivered"] = to_json(*s.last_delivered);
    publish_locked("queue", std::move(event));
  }
  if (confirmed) {
    robot.last_delivered->confirmed_at = s.last_delivered->confirmed_at;
    publish_locked("confirmed",
                   {{"robot", key}, {"id", s.last_delivered->id}, {"confirmed_at", s.last_delivered->confirmed_at}});
  }
  // The contact row can lag behind by the write interval, so the newest of the contact and the two
  // reports is taken, together with its peer.
  std::int64_t heard_at = s.last_heard_at;
  std::string heard_peer = s.last_heard_peer;
  for (auto [mine, theirs] :
       {std::pair{&robot.last_status, &s.last_status}, std::pair{&robot.last_rssi, &s.last_rssi}}) {
    if (!*theirs) continue;
    if ((*theirs)->at > heard_at) {
      heard_at = (*theirs)->at;
      heard_peer = (*theirs)->peer;
    }
    // A report with the same or a lower id is already known, perhaps from its own notice, and is
    // not announced again.
    if (*mine && (*mine)->id >= (*theirs)->id) continue;
    *mine = *theirs;
    publish_locked("report", to_json(**theirs));
  }
  if (heard_at > robot.last_heard_at) {
    robot.last_heard_at = heard_at;
    robot.last_heard_peer = heard_peer;
    // This contact came from the database, so `heard_locked` need not write again until the
    // interval has passed.
    robot.last_heard_written_at = heard_at;
    robot.last_heard_event_at = now;
    publish_locked("heard", robot_json_locked(robot, now));
  }
  if (s.name != robot.name) {
    robot.name = s.name;
    publish_locked("robot", robot_summary_locked(robot, now));
  }
}

// In a fleet the key is the peer's canonical address, so different spellings of one address mean
// one robot; otherwise every peer shares the single robot's key.
std::string RoverService::robot_key(const std::string& peer) const {
  return settings_.fleet ? canonical_address(peer) : std::string{single_robot_key};
}

// Settles which robot an operator's request means. In a fleet it only looks the address up and
// never creates a robot, so a mistyped one gives 404 instead of a new entry; a missing or empty
// one gives 400.
RobotChoice RoverService::choose_robot(const std::optional<std::string>& requested) {
  if (!settings_.fleet) {
    if (requested && *requested != single_robot_key) {
      return {{}, 404, "this server drives one robot, '" + std::string{single_robot_key} + "' (start it with --fleet for more)"};
    }
    return {std::string{single_robot_key}, 0, {}};
  }
  if (!requested || requested->empty()) return {{}, 400, "this server drives a fleet: name the robot by its address"};
  std::string key = canonical_address(*requested);
  std::lock_guard lock{mutex_};
  if (!robots_.contains(key)) return {{}, 404, "no robot at " + key + " has been heard from"};
  return {key, 0, {}};
}

// Finds the robot or creates it with its event. Callers can thus use the result without a check,
// even if the robot was retired between submitting a write and its callback.
RoverService::RobotState& RoverService::robot_locked(const std::string& key) {
  auto [it, fresh] = robots_.try_emplace(key);
  if (fresh) {
    const std::int64_t now = clock_();
    it->second.key = key;
    // Set before the sweep below: a new robot has a last contact of 0, so without this time it
    // would look long gone and be erased before it is returned.
    it->second.created_at = now;
    it->second.address_order = address_order(key);
    publish_locked("robot", robot_summary_locked(it->second, now));
    // New addresses are where strays come from: look for robots to retire now and then.
    if (now - last_retire_sweep_ >= 1000) retire_locked(now);
  }
  return it->second;
}

void RoverService::retire_locked(std::int64_t now) {
  last_retire_sweep_ = now;
  if (!settings_.fleet) return;
  for (auto it = robots_.begin(); it != robots_.end();) {
    const RobotState& r = it->second;
    const std::int64_t seen = std::max(r.last_heard_at, r.created_at);
    // `queuing` counts commands whose write is still under way. Erasing the robot then would let
    // the callback find a fresh one with a count of 0 and take one off it.
    const bool gone = r.pending.empty() && r.queuing == 0 && now - seen >= settings_.retire_after_ms;
    if (gone) ++fleet_version_;
    // `erase` returns the next element, as the erased iterator can no longer be advanced.
    it = gone ? robots_.erase(it) : std::next(it);
  }
}

// Each event names its robot, so that a page following one robot gets only its events.
void RoverService::publish_locked(const std::string& type, json data) {
  // The robot is taken from "robot", or else from "key". An event with neither, such as "storage"
  // or "telemetry", goes out by the plain `publish` and leaves `fleet_version_` as it is.
  std::string robot;
  if (auto it = data.find("robot"); it != data.end() && it->is_string()) {
    robot = it->get<std::string>();
  } else if (auto key = data.find("key"); key != data.end() && key->is_string()) {
    robot = key->get<std::string>();
  }
  if (robot.empty()) {
    hub_.publish(type, data.dump());
    return;
  }
  ++fleet_version_;
  hub_.publish_followed(type, robot, [&] { return data.dump(); });
}

// Takes a function instead of finished JSON, so nothing is built until the hub asks for it. The
// function refers to locked state and locals, so it may run only during this call.
template <class Build>
void RoverService::publish_locked(const char* type, const std::string& robot, Build&& build) {
  ++fleet_version_;
  hub_.publish_followed(type, robot, [&] { return build().dump(); });
}

// Notes a contact in memory at once, and limits how often it is written and announced.
// `force_event` skips the limit on the event, not the one on the write.
void RoverService::heard_locked(RobotState& robot, const std::string& peer, std::int64_t now, bool force_event) {
  bool was_connected = robot.last_heard_at != 0 && now - robot.last_heard_at <= settings_.connected_window_ms;
  const bool moved = robot.last_heard_peer != peer;
  // Compares canonical addresses, so a peer spelled differently does not count as another device.
  if (moved && !robot.last_heard_peer.empty() && canonical_address(robot.last_heard_peer) != canonical_address(peer)) {
    // Detects two devices taking turns. Heard from A at 1000 and B at 2000, `previous_peer` is A
    // at 1000; A again at 3000 matches it, and if 2000 is within the window the pair B and A is
    // recorded.
    if (!robot.previous_peer.empty() && canonical_address(robot.previous_peer) == canonical_address(peer) &&
        now - robot.previous_peer_at <= alternating_window_ms) {
      // The start moves only after a pause longer than the window, so it marks when the present
      // alternation began.
      if (now - robot.alternating_at > alternating_window_ms) robot.alternating_since = now;
      robot.alternating_at = now;
      robot.alternating = {robot.last_heard_peer, peer};
      force_event = true;
    }
    // Overwritten only after the test above, which needs the peer before the last one.
    robot.previous_peer = robot.last_heard_peer;
    robot.previous_peer_at = robot.last_heard_at;
  }
  robot.last_heard_at = now;
  robot.last_heard_peer = peer;
  // A new peer is written at once. The write has no callback, as memory is already up to date and
  // nobody waits for it.
  if (moved || now - robot.last_heard_written_at >= heard_write_interval_ms) {
    robot.last_heard_written_at = now;
    store_.submit(write::RobotHeard{robot.key, now, peer});
  }
  if (force_event || !was_connected || now - robot.last_heard_event_at >= heard_event_interval_ms) {
    robot.last_heard_event_at = now;
    publish_locked("heard", robot.key, [&] { return robot_json_locked(robot, now); });
  }
}

void RoverService::not_confirmed_locked(RobotState& robot, std::int64_t now) {
  auto& last = robot.last_delivered;
  // Marks a delivery at most once, and not for an event older than the delivery itself. The mark
  // is set in memory without a write, and a later status with the same code can still confirm the
  // command.
  if (!last || last->confirmed_at != 0 || last->unconfirmed_at != 0 || now < last->delivered_at) return;
  last->unconfirmed_at = now;
  publish_locked("unconfirmed", {{"robot", robot.key}, {"id", last->id}, {"unconfirmed_at", now}});
}

void RoverService::cadence_changed_locked(RobotState& robot, std::int64_t now) {
  // A changed cadence moves the expected fetch times of pending commands; with an empty queue
  // there are none to update.
  if (!robot.pending.empty()) publish_locked("queue", robot.key, [&] { return queue_json_locked(robot); });
  robot.last_heard_event_at = now;
  publish_locked("heard", robot.key, [&] { return robot_json_locked(robot, now); });
}

void RoverService::end_search_locked(RobotState& robot, const char* how) {
  // Without a search this does nothing, so callers need not check first.
  if (!robot.search) return;
  robot.search.reset();
  publish_locked("search", {{"robot", robot.key}, {"search", nullptr}, {"abandoned", how}});
}

// ---- the robot's requests ----

void RoverService::deliver_next(const std::string& peer, CommandDone done) {
  const std::string key = robot_key(peer);
  // Taken once on arrival: the cadence measures when the robot asked, not when the database had
  // finished.
  const std::int64_t now = clock_();
  {
    std::lock_guard lock{mutex_};
    RobotState& robot = robot_locked(key);
    // The contact counts even if no command is waiting or the delivery cannot be written.
    heard_locked(robot, peer, now);
    not_confirmed_locked(robot, now);
    // The search fetches nothing until it ends with a report: a fetch means the firmware
    // started over.
    end_search_locked(robot, "the robot fetched a command instead of reporting the search's reading");
  }
  // Wraps `done`, because the cadence needs the code actually handed out, known only once the
  // delivery is settled. A failed delivery counts as a fetch without a command.
  take_next(key, peer, delivery_attempts, [this, key, now, done = std::move(done)](const CommandOutcome& outcome) {
    {
      std::lock_guard lock{mutex_};
      RobotState& robot = robot_locked(key);
      robot.cadence.fetched(now, outcome.command ? std::optional<int>{outcome.command->code} : std::nullopt);
      cadence_changed_locked(robot, clock_());
    }
    done(outcome);
  });
}

void RoverService::take_next(const std::string& key, const std::string& peer, int attempts_left, CommandDone done) {
  std::unique_lock lock{mutex_};
  RobotState& robot = robot_locked(key);
  if (store_.shared()) {
    // Another instance may have queued, delivered or cleared: the database's queue decides.
    lock.unlock();
    return take_next_shared(key, peer, std::move(done));
  }
  if (robot.pending.empty()) {
    // Unlocked before `done`, because the wrapper from `deliver_next` takes the mutex itself.
    lock.unlock();
    done(CommandOutcome{});
    return;
  }
  Command command = robot.pending.front();
  robot.pending.pop_front();  // no second fetch gets it while its delivery is being written
  // Remembers how often the queue had been cleared, so that the callback can tell whether that
  // happened while the write was under way.
  const std::uint64_t clears = robot.clears;
  const std::int64_t at = clock_();
  store_.submit(write::CommandDelivered{command.id, at, peer}, [this, key, peer, command, clears, at, attempts_left,
                                                                 done = std::move(done)](const WriteResult& r) mutable {
    std::unique_lock settled{mutex_};
    RobotState& owner = robot_locked(key);
    if (r.ok()) {
      // The delivery shows in memory only now that it is stored, with the same time and peer as
      // the row.
      command.delivered_at = at;
      command.delivered_to = peer;
      owner.last_delivered = command;
      json event = queue_json_locked(owner);
      event["delivered"] = to_json(command);
      publish_locked("queue", std::move(event));
      settled.unlock();
      done(CommandOutcome{r, command});
    } else if (r.status == WriteResult::Status::conflict) {
      settled.unlock();  // cleared meanwhile: the queue's new head, if any, is the one to deliver
      // Say 5 was taken and an emergency stop cleared it and queued 6: the write for 5 conflicts,
      // and the next attempt delivers 6. After the last attempt the robot is told there is no
      // command.
      if (attempts_left > 1) return take_next(key, peer, attempts_left - 1, std::move(done));
      done(CommandOutcome{});
    } else {
      // Goes back to the front to keep its turn. If the queue was cleared meanwhile, putting it
      // back would revive a cancelled command.
      if (owner.clears == clears) owner.pending.push_front(command);  // still pending on disk
      settled.unlock();
      done(CommandOutcome{r, std::nullopt});
    }
  });
}

void RoverService::take_next_shared(const std::string& key, const std::string& peer, CommandDone done) {
  // The command is chosen by the write itself, so this instance's own queue is not consulted and
  // needs no second attempt.
  store_.submit(write::NextCommandDelivered{key, clock_(), peer},
                [this, key, done = std::move(done)](const WriteResult& r) {
                  // Covers both a failed write and an empty queue; the result passed along tells
                  // them apart.
                  if (!r.ok() || !r.delivered) return done(CommandOutcome{r, std::nullopt});
                  const Command& command = *r.delivered;
                  {
                    std::lock_guard settled{mutex_};
                    RobotState& owner = robot_locked(key);
                    // Lower ids still held here go as well, since the shared queue has moved past
                    // them.
                    std::erase_if(owner.pending, [&](const Command& c) { return c.id <= command.id; });
                    owner.last_delivered = command;
                    json event = queue_json_locked(owner);
                    event["delivered"] = to_json(command);
                    publish_locked("queue", std::move(event));
                  }
                  done(CommandOutcome{r, command});
                });
}

void RoverService::record_status(int code, const std::string& peer, WriteDone done) {
  const std::string key = robot_key(peer);
  std::lock_guard lock{mutex_};
  RobotState& robot = robot_locked(key);
  const std::int64_t now = clock_();
  heard_locked(robot, peer, now);
  // Before the cadence is told, while `robot.search` still shows whether there was one to end.
  end_search_locked(robot, "the robot reported a motion instead of the search's reading");
  robot.cadence.reported_status(now);
  // Unlike the condition for `confirms` below, this also holds for a delivery already confirmed: a
  // repeated status is no sign of failure.
  const bool confirming = robot.last_delivered && robot.last_delivered->code == code;
  if (!confirming) not_confirmed_locked(robot, now);
  Report report;
  report.kind = ReportKind::status;
  report.value = code;
  report.at = now;
  report.peer = peer;
  report.robot = key;
  // The report comes first in the group, so its id is the first one returned. Report and
  // confirmation are stored together or not at all.
  std::vector<Write> group{write::ReportStored{report}};
  // The status that follows a delivery with the same code says the robot carried it out.
  std::optional<std::int64_t> confirms;
  if (robot.last_delivered && robot.last_delivered->confirmed_at == 0 && robot.last_delivered->code == code) {
    confirms = robot.last_delivered->id;
    group.push_back(write::CommandConfirmed{*confirms, now});
  }
  store_.submit(std::move(group), [this, report, confirms, done = std::move(done)](const WriteResult& r) mutable {
    if (r.ok()) report.id = r.ids.front();
    {
      std::lock_guard settled{mutex_};
      // Looked up again by key; the reference from before the write is not carried into the
      // callback.
      RobotState& owner = robot_locked(report.robot);
      if (r.ok()) {
        owner.last_status = report;
        publish_locked("report", report.robot, [&] { return to_json(report); });
        // A newer delivery may have replaced the one this status confirms, and must not get its
        // confirmation.
        if (confirms && owner.last_delivered && owner.last_delivered->id == *confirms) {
          owner.last_delivered->confirmed_at = report.at;
          publish_locked("confirmed", {{"robot", owner.key}, {"id", *confirms}, {"confirmed_at", report.at}});
        }
      }
    }
    done(r);
  });
}

void RoverService::record_rssi(int rssi, const std::string& peer, WriteDone done) {
  const std::string key = robot_key(peer);
  std::lock_guard lock{mutex_};
  RobotState& robot = robot_locked(key);
  const std::int64_t now = clock_();
  // The motor report comes before the reading: a delivery still unconfirmed now never will be.
  not_confirmed_locked(robot, now);
  // Before `heard_locked`, so that the event forced there is built with the new reading already in
  // the cadence.
  robot.cadence.reported_rssi(now, rssi <= rssi_threshold);
  heard_locked(robot, peer, now, true);
  // The reading moves the forecast, and with it the expected times of the pending commands.
  if (!robot.pending.empty()) publish_locked("queue", robot.key, [&] { return queue_json_locked(robot); });
  Report report;
  report.kind = ReportKind::rssi;
  report.value = rssi;
  report.at = now;
  report.peer = peer;
  report.robot = key;
  report.no_reading = rssi == 0;
  // The firmware searches until a reading is above the threshold and then reports it; a
  // poor reading instead means it started over and begins a new search.
  const bool starts_search = rssi <= rssi_threshold;
  // Copies the search as it stands on arrival, so the stored report keeps its start time and value
  // even after `search` is reset.
  if (robot.search && !starts_search) report.after_search = robot.search;
  store_.submit(write::ReportStored{report}, [this, report, starts_search, done = std::move(done)](const WriteResult& r) mutable {
    if (r.ok()) report.id = r.ids.front();
    {
      std::lock_guard settled{mutex_};
      RobotState& owner = robot_locked(report.robot);
      if (r.ok()) {
        owner.last_rssi = report;
        publish_locked("report", report.robot, [&] { return to_json(report); });
        // The start time identifies the search: if another has begun since the report arrived, it
        // is left running.
        if (report.after_search && owner.search && owner.search->started_at == report.after_search->started_at) {
          owner.search.reset();
          publish_locked("search", {{"robot", owner.key}, {"search", nullptr}, {"ended", to_json(report)}});
        }
        if (starts_search) {
          // Overwrites a search still open, so its start is always that of the latest poor reading
          // stored.
          owner.search = CoverageSearch{report.at, static_cast<int>(report.value)};
          publish_locked("search", {{"robot", owner.key},
                                    {"search", {{"started_at", report.at}, {"start_value", report.value}}}});
        }
      }
    }
    done(r);
  });
}

void RoverService::record_telemetry(std::int64_t nid, std::string ip, std::string app, std::int64_t data,
                                    const std::string& peer, WriteDone done) {
  const std::string key = robot_key(peer);
  std::lock_guard lock{mutex_};
  // Creates the robot if needed but leaves `last_heard_at` alone, so telemetry by itself never
  // makes a robot look connected.
  robot_locked(key);  // the telemetry client is a module with an address too; no contact, though
  Report report;
  report.kind = ReportKind::telemetry;
  report.value = data;
  report.at = clock_();
  report.peer = peer;
  report.robot = key;
  report.nid = nid;
  report.ip = std::move(ip);
  report.app = std::move(app);
  store_.submit(write::ReportStored{report}, [this, report, done = std::move(done)](const WriteResult& r) mutable {
    if (r.ok()) report.id = r.ids.front();
    // No telemetry report is kept in memory; once stored, it only goes out as an event.
    if (r.ok()) {
      std::lock_guard settled{mutex_};
      publish_locked("report", to_json(report));
    }
    done(r);
  });
}

// ---- the operator's changes ----

void RoverService::queue_command(const std::string& key, int code, CommandDone done) {
  std::unique_lock lock{mutex_};
  RobotState& robot = robot_locked(key);
  // A shared store counts the queue in the database, where the other instances' commands
  // are; this instance's view may be behind it either way.
  if (!store_.shared() && robot.pending.size() + robot.queuing >= pending_limit) {
    // Refused without a write. Commands still being written count as well, so two requests at once
    // cannot both take the last place.
    lock.unlock();
    CommandOutcome full;
    full.queue_full = true;
    done(full);
    return;
  }
  Command command;
  command.code = code;
  command.queued_at = clock_();
  command.robot = key;
  ++robot.queuing;
  // With a shared store the limit travels with the write and is checked there; otherwise the test
  // above has settled it and 0 is passed.
  const std::size_t limit = store_.shared() ? pending_limit : 0;
  store_.submit(write::CommandQueued{command, limit}, [this, command,
                                                       done = std::move(done)](const WriteResult& r) mutable {
    if (r.ok()) command.id = r.ids.front();
    CommandOutcome outcome{r, std::nullopt};
    // A conflict here means the shared queue was full, so it is reported like the refusal above.
    outcome.queue_full = r.status == WriteResult::Status::conflict;
    {
      std::lock_guard settled{mutex_};
      RobotState& owner = robot_locked(command.robot);
      // Taken off whether the write succeeded or not, otherwise failures would use up places in
      // the queue for good.
      --owner.queuing;
      if (r.ok()) {
        // In id order: another instance's changes may have brought this one in already.
        auto at = std::find_if(owner.pending.begin(), owner.pending.end(),
                               [&](const Command& c) { return c.id >= command.id; });
        // With 5 and 8 pending, a new 7 goes between them; if 7 is already there it is not added
        // twice.
        if (at == owner.pending.end() || at->id != command.id) owner.pending.insert(at, command);
        publish_locked("queue", queue_json_locked(owner));
        outcome.command = command;
      }
    }
    done(outcome);
  });
}

void RoverService::clear_commands(const std::string& key, CommandDone done) {
  std::lock_guard lock{mutex_};
  robot_locked(key);
  store_.submit(write::QueueCleared{key, clock_()}, [this, key, done = std::move(done)](const WriteResult& r) {
    CommandOutcome outcome{r, std::nullopt};
    {
      std::lock_guard settled{mutex_};
      RobotState& owner = robot_locked(key);
      if (r.ok()) {
        // Counted before clearing. A command whose delivery is being written has already left
        // `pending` and is not included.
        outcome.cleared = owner.pending.size();
        owner.pending.clear();
        // Tells the callback in `take_next` not to put back a command whose delivery failed.
        ++owner.clears;
        json event = queue_json_locked(owner);
        event["cleared"] = outcome.cleared;
        publish_locked("queue", std::move(event));
      }
    }
    done(outcome);
  });
}

void RoverService::emergency_stop(const std::string& key, CommandDone done) {
  std::lock_guard lock{mutex_};
  robot_locked(key);
  Command stop;
  stop.code = 0;
  stop.queued_at = clock_();
  stop.robot = key;
  stop.emergency = true;
  // One transaction: the queue is never seen cleared without the stop, or the stop behind
  // what it was meant to cancel.
  std::vector<Write> group{write::QueueCleared{key, stop.queued_at}, write::CommandQueued{stop}};
  store_.submit(std::move(group), [this, stop, done = std::move(done)](const WriteResult& r) mutable {
    // Clearing adds no row, so the first id returned belongs to the stop although it is second in
    // the group.
    if (r.ok()) stop.id = r.ids.front();
    CommandOutcome outcome{r, std::nullopt};
    {
      std::lock_guard settled{mutex_};
      RobotState& owner = robot_locked(stop.robot);
      if (r.ok()) {
        outcome.cleared = owner.pending.size();
        outcome.command = stop;
        owner.pending.clear();
        ++owner.clears;
        // Pushed after the clear, which leaves the stop as the head and the next command to be
        // fetched.
        owner.pending.push_back(stop);
        json event = queue_json_locked(owner);
        event["cleared"] = outcome.cleared;
        event["emergency_stop"] = to_json(stop);
        publish_locked("queue", std::move(event));
      }
    }
    done(outcome);
  });
}

void RoverService::stop_all(std::function<void(const StopAllOutcome&)> done) {
  std::lock_guard lock{mutex_};
  const std::int64_t now = clock_();
  // Done first, so that robots long out of contact get no stop and do not count in the outcome.
  retire_locked(now);
  // One transaction for the whole fleet: no robot is left without its stop if another got it.
  std::vector<Write> group;
  std::vector<Command> stops;
  group.reserve(robots_.size() * 2);
  for (const auto& [key, robot] : robots_) {
    Command stop;
    stop.code = 0;
    stop.queued_at = now;
    stop.robot = key;
    stop.emergency = true;
    // Clearing comes before queuing for each robot, since the other way round the stop itself
    // would be cleared.
    group.push_back(write::QueueCleared{key, now});
    group.push_back(write::CommandQueued{stop});
    stops.push_back(std::move(stop));
  }
  store_.submit(std::move(group), [this, stops = std::move(stops), done = std::move(done)](const WriteResult& r) mutable {
    StopAllOutcome outcome;
    outcome.stored = r;
    {
      std::lock_guard settled{mutex_};
      if (r.ok()) {
        // The ids of the group's new rows, in order: one stop a robot.
        for (std::size_t i = 0; i < stops.size() && i < r.ids.size(); ++i) stops[i].id = r.ids[i];
        for (const Command& stop : stops) {
          // The robots are those known when the group was submitted; one that appeared since has
          // no stop in it.
          RobotState& robot = robot_locked(stop.robot);
          outcome.cleared += robot.pending.size();
          robot.pending.clear();
          ++robot.clears;
          robot.pending.push_back(stop);
          ++outcome.robots;
          // The stop is at the head, so its time is simply the robot's next fetch, and the code
          // passed does not affect it. A robot that is searching or was never heard gives 0.
          const std::int64_t expected = robot.cadence.expected_fetches({0}).front();
          if (expected == 0) {
            ++outcome.unforeseen;
          } else {
            // A first time of 0 means none yet. Expected times of 5000, 0 and 3000 give one
            // unforeseen, first 3000 and last 5000.
            if (outcome.first_expected_at == 0 || expected < outcome.first_expected_at) outcome.first_expected_at = expected;
            outcome.last_expected_at = std::max(outcome.last_expected_at, expected);
          }
          publish_locked("queue", robot.key, [&] {
            json event = queue_json_locked(robot);
            event["emergency_stop"] = to_json(stop);
            return event;
          });
        }
      }
    }
    done(outcome);
  });
}

void RoverService::name_robot(const std::string& key, std::string name, WriteDone done) {
  // Submitted without the mutex, as nothing in memory is read or changed until the name is stored.
  // If the write fails, the old name stays.
  store_.submit(write::RobotNamed{key, name}, [this, key, name, done = std::move(done)](const WriteResult& r) {
    if (r.ok()) {
      std::lock_guard lock{mutex_};
      RobotState& robot = robot_locked(key);
      robot.name = name;
      publish_locked("robot", robot_summary_locked(robot, clock_()));
    }
    done(r);
  });
}

std::int64_t RoverService::telemetry_value() {
  // The lock is needed because another thread's write callback or `follow_elsewhere` may be
  // changing the value.
  std::lock_guard lock{mutex_};
  return telemetry_value_;
}

void RoverService::set_telemetry_value(std::int64_t value, WriteDone done) {
  store_.submit(write::TelemetrySet{value}, [this, value, done = std::move(done)](const WriteResult& r) {
    // Until the write succeeds, readers keep getting the old value, so they never see one that was
    // not stored.
    if (r.ok()) {
      std::lock_guard settled{mutex_};
      telemetry_value_ = value;
      publish_locked("telemetry", {{"value", value}});
    }
    done(r);
  });
}

// ---- what the page reads ----

StoreHealth RoverService::storage() {
  // Returns a copy taken under the lock, which the store's health callback also holds when it
  // replaces the value.
  std::lock_guard lock{mutex_};
  return storage_;
}

}  // namespace rover::web
