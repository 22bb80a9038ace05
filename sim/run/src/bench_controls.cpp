/*
 * Feeds controls into a running simulation from two sources, a queue read from an earlier trace
 * and the live page. load_replay() checks and queues the records and has to come before start(),
 * which schedules nothing when there is neither a page nor a queued record. From then on take()
 * runs as a machine event that schedules itself again, handing due records and then the page's
 * requests to apply(), which changes the devices and traces the change.
 */
#include "sim/run/bench_controls.h"

#include <cmath>
#include <fstream>
#include <numbers>

#include "sim/core/stop_request.h"
#include "sim/live_view/live_view.h"
#include "sim/wifly/wifly_faults.h"
#include "sim/wifly/wifly_module.h"
#include "sim/world/world.h"
#include "sim/world/world_rssi.h"

namespace rover_sim {
namespace {

// Bytes that are not valid UTF-8 are replaced, where dump() would throw by default. Numbers go
// through here too, since JSON output keeps a double's full precision and std::to_string() would
// cut it to six decimals.
std::string dumped(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

bool BenchControls::load_replay(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  // The page is a checker that knows every fault; its server never starts.
  sim::LiveView checker(nullptr);
  auto faults = nlohmann::json::array();
  for (const auto& info : sim::wifly::wifly_faults()) faults.push_back({{"name", std::string(info.name)}});
  checker.set_faults(std::move(faults));
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A cheap text test that spares most lines the JSON parse. The word may also stand in another
    // record's field, so `ev` decides after parsing; a line that does not parse is passed over,
    // not reported.
    if (line.find("\"control\"") == std::string::npos) continue;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object() || record.value("ev", "") != "control") continue;
    const std::string why = checker.check_control(record);
    if (!record.contains("t") || !record["t"].is_number_unsigned() || !why.empty()) {
      error = path + ":" + std::to_string(number) + ": not a control this simulator can replay" +
              (why.empty() ? std::string(" (no time)") : ": " + why);
      return false;
    }
    const sim::Nanos t = record["t"].get<sim::Nanos>();
    // take() looks only at the front of the queue, so an earlier time behind a later one would be
    // applied late. Equal times are accepted and keep their order in the file.
    if (!replay_.empty() && t < replay_.back().first) {
      error = path + ":" + std::to_string(number) + ": controls out of time order";
      return false;
    }
    record.erase("t");
    record.erase("ev");
    replay_.emplace_back(t, std::move(record));
  }
  return true;
}

void BenchControls::start() {
  if (page_ == nullptr && replay_.empty()) return;
  m_.schedule_in(kTakeEvery, &BenchControls::take, this);
}

void BenchControls::apply(sim::Machine& m, Devices& devices, const nlohmann::json& c) {
  const std::string what = c.value("what", "");
  std::string fields = "\"what\":" + dumped(what);
  if (what == "fault") {
    const std::string name = c.value("name", "");
    const bool on = c.value("on", false);
    // The parsed fault is dereferenced without a test, so the name must already have passed
    // check_control().
    devices.wifly->set_fault(*sim::wifly::parse_wifly_fault(name), on);
    fields += ",\"name\":" + dumped(name) + ",\"on\":" + (on ? "true" : "false");
  } else if (what == "rssi") {
    if (c["dbm"].is_null()) {
      devices.rssi->release();
      fields += ",\"dbm\":null";
    } else {
      const int dbm = c["dbm"].get<int>();
      devices.rssi->hold(dbm);
      fields += ",\"dbm\":" + std::to_string(dbm);
    }
  } else if (what == "position") {
    const double x = c["x"].get<double>(), y = c["y"].get<double>();
    // Without a heading the robot keeps the one it has.
    const double heading = c.contains("heading_deg") ? c["heading_deg"].get<double>()
                                                     : devices.world->pose().heading * 180 / std::numbers::pi;
    // The heading is traced even when the control gave none, so a replay sets the same value
    // outright. The pose holds radians: a heading of pi/2 is written as 90.
    devices.world->place({x, y}, heading);
    fields += ",\"x\":" + dumped(x) + ",\"y\":" + dumped(y) + ",\"heading_deg\":" + dumped(heading);
  } else {
    return;  // pacing: never part of the run
  }
  m.trace("control", fields);
}

void BenchControls::take(void* self, std::uint64_t) {
  auto& b = *static_cast<BenchControls*>(self);
  while (true) {
    // A record between two takes waits for the later one: with takes at 20 and 30 ms, one stamped
    // 25 ms is applied at 30 ms. The record is popped after apply(), which reads it by reference.
    while (!b.replay_.empty() && b.replay_.front().first <= b.m_.now()) {
      apply(b.m_, b.devices_, b.replay_.front().second);
      b.replay_.pop_front();
    }
    if (b.page_ == nullptr) break;
    for (const auto& c : b.page_->take_controls()) apply(b.m_, b.devices_, c);
    // Paused, virtual time stands here; the page's controls still apply, at this instant.
    if (!b.page_->paused() || sim::stop_requested()) break;
    b.page_->hold(b.m_.now());
    b.page_->wait_for_request(100);
    b.m_.set_speed(b.page_->requested_speed());  // pacing goes on from now, not from before the pause
  }
  if (b.page_ != nullptr) b.page_->release();
  if (b.page_ != nullptr && b.page_->requested_speed() != b.m_.speed()) b.m_.set_speed(b.page_->requested_speed());
  // With a page the event goes on for the whole run; with a replay alone it ends once the queue is
  // empty.
  if (b.page_ != nullptr || !b.replay_.empty()) b.m_.schedule_in(kTakeEvery, &BenchControls::take, self);
}

}  // namespace rover_sim
