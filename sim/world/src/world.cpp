// The world model. Motion is piecewise constant between motor commands, so the pose is a
// closed-form arc from the start of the current segment; walls are checked on a fixed
// grid along that arc, which makes the result independent of when it is looked at.
#include "sim/world/world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <nlohmann/json.hpp>

#include "sim/core/stop_request.h"

namespace sim {
namespace {

constexpr double kCheckStepM = 0.01;
constexpr double kReferenceM = 1.0;

double radians(double deg) { return deg * std::numbers::pi / 180.0; }

double cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

bool segments_cross(Point p1, Point p2, Point q1, Point q2) {
  const double d1 = cross(q1, q2, p1);
  const double d2 = cross(q1, q2, p2);
  const double d3 = cross(p1, p2, q1);
  const double d4 = cross(p1, p2, q2);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

double distance_to_segment(Point p, const Wall& w) {
  const double dx = w.b.x - w.a.x;
  const double dy = w.b.y - w.a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.x - w.a.x) * dx + (p.y - w.a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (w.a.x + t * dx), p.y - (w.a.y + t * dy));
}

// A number in a trace record: finite values with the given decimals, anything else null.
void append_number(std::string& out, double v, int decimals) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, v);
  // A value too wide for the buffer would not be a whole number: it is none of the world's.
  out.append(n > 0 && static_cast<std::size_t>(n) < sizeof text ? text : "null");
}

// Headings in the trace lie in (-180, 180].
double wrapped_degrees(double radians_value) {
  double deg = std::remainder(radians_value * 180.0 / std::numbers::pi, 360.0);
  if (deg <= -180.0) deg += 360.0;
  return deg;
}

}  // namespace

Room default_room() {
  Room r;
  r.walls = {
      {{0, 0}, {10, 0}}, {{10, 0}, {10, 6}}, {{10, 6}, {0, 6}}, {{0, 6}, {0, 0}},
      // A partition beside the robot's path: it shadows the lower left corner only.
      {{5, 0}, {5, 1.5}},
  };
  r.access_points = {{"ap1", {8.5, 3}, -35}};
  r.path_loss_exponent = 3.0;
  r.wall_loss_db = 6.0;
  r.noise_sigma_db = 1.0;
  r.robot.start = {3, 3};
  r.robot.heading_deg = 0;
  return r;
}

World::World(Machine& m, Room room) : m_(m), room_(std::move(room)) {
  pose_ = Pose{room_.robot.start.x, room_.robot.start.y, radians(room_.robot.heading_deg)};
  segment_start_ = pose_;
  segment_t_ = m_.now();
  // The room goes into the trace once the run is under way, after whatever the run
  // itself records at power-on, or before the first pose if that comes sooner.
  m_.schedule_in(0, &World::on_start, this);
}

void World::on_start(void* self, std::uint64_t) { static_cast<World*>(self)->announce(); }

void World::announce() {
  if (announced_) return;
  announced_ = true;
  trace_room();
  trace_pose("start");
}

void World::trace_room() {
  if (!m_.tracing()) return;
  // The room as a viewer draws it: wall segments and access points.
  std::string fields = "\"walls\":[";
  for (std::size_t i = 0; i < room_.walls.size(); ++i) {
    const Wall& w = room_.walls[i];
    fields += i == 0 ? "[" : ",[";
    for (const double v : {w.a.x, w.a.y, w.b.x, w.b.y}) {
      if (fields.back() != '[') fields += ',';
      append_number(fields, v, 3);
    }
    fields += ']';
  }
  fields += "],\"access_points\":[";
  for (std::size_t i = 0; i < room_.access_points.size(); ++i) {
    const AccessPoint& ap = room_.access_points[i];
    // Escaped as JSON; a name that is not UTF-8 gets replacement characters rather than cut.
    fields += (i == 0 ? "{\"name\":" : ",{\"name\":") +
              nlohmann::json(ap.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ",\"x\":";
    append_number(fields, ap.at.x, 3);
    fields += ",\"y\":";
    append_number(fields, ap.at.y, 3);
    fields += ",\"tx_power_dbm\":";
    append_number(fields, ap.tx_power_dbm, 1);
    fields += '}';
  }
  fields += "]";
  m_.trace("world", fields);
}

void World::begin_segment() {
  segment_start_ = pose_;
  segment_start_.heading = std::remainder(pose_.heading, 2 * std::numbers::pi);
  pose_.heading = segment_start_.heading;
  segment_t_ = m_.now();
  checked_steps_ = 0;
  circle_clear_ = false;
  blocked_ = false;
}

void World::set_traction(int direction, int speed) {
  advance();
  traction_ = speed == 0 ? 0 : (direction < 0 ? -1 : 1);
  speed_ = std::clamp(speed, 0, 9);
  begin_segment();
  trace_pose("traction");
}

void World::set_steer(Steer steer) {
  advance();
  steer_ = steer;
  begin_segment();
  trace_pose("steer");
}

Pose World::pose() {
  advance();
  return pose_;
}

bool World::blocked() {
  advance();
  return blocked_;
}

Pose World::pose_after(double travelled) const {
  const double signed_s = traction_ * travelled;
  const Pose& p0 = segment_start_;
  if (steer_ == Steer::Straight) {
    return Pose{p0.x + signed_s * std::cos(p0.heading), p0.y + signed_s * std::sin(p0.heading), p0.heading};
  }
  // Bicycle model: a fixed steering angle gives a circle of curvature tan(angle)/wheelbase.
  const double side = steer_ == Steer::Left ? 1.0 : -1.0;
  const double k = side * std::tan(radians(room_.robot.steer_deg)) / room_.robot.wheelbase_m;
  const double h = p0.heading + k * signed_s;
  return Pose{p0.x + (std::sin(h) - std::sin(p0.heading)) / k, p0.y - (std::cos(h) - std::cos(p0.heading)) / k, h};
}

bool World::collides(Point p) const {
  return std::any_of(room_.walls.begin(), room_.walls.end(),
                     [&](const Wall& w) { return distance_to_segment(p, w) < room_.robot.radius_m; });
}

const char* World::stopped_by(Point p) const {
  if (collides(p)) return "wall";
  if (std::fabs(p.x) > kWorldExtentM || std::fabs(p.y) > kWorldExtentM) return "edge";
  return nullptr;
}

void World::advance() {
  if (traction_ == 0 || blocked_) return;
  const double elapsed_s = static_cast<double>(m_.now() - segment_t_) * 1e-9;
  const double travelled = room_.robot.speed_mps * (speed_ / 9.0) * elapsed_s;
  // Check the grid points passed since the last look, then the end point itself. Whole
  // steps: the walk ends however far the robot went, and at the edge at the latest.
  const auto due = static_cast<std::uint64_t>(travelled / kCheckStepM);
  const double circle_m = steer_ == Steer::Straight
                              ? 0.0
                              : 2 * std::numbers::pi * room_.robot.wheelbase_m / std::tan(radians(room_.robot.steer_deg));
  while (!circle_clear_ && checked_steps_ < due) {
    // A stop asked for in the middle of a long walk: the run is ending, the pose no longer counts.
    if ((checked_steps_ & 0xFFF) == 0xFFF && stop_requested()) return;
    const Pose next = pose_after(static_cast<double>(checked_steps_ + 1) * kCheckStepM);
    if (const char* why = stopped_by({next.x, next.y})) {
      pose_ = pose_after(static_cast<double>(checked_steps_) * kCheckStepM);
      blocked_ = true;
      trace_pose(why);
      return;
    }
    ++checked_steps_;
    if (circle_m > 0 && static_cast<double>(checked_steps_) * kCheckStepM >= circle_m) circle_clear_ = true;
  }
  const Pose end = pose_after(travelled);
  if (const char* why = circle_clear_ ? nullptr : stopped_by({end.x, end.y})) {
    pose_ = pose_after(static_cast<double>(checked_steps_) * kCheckStepM);
    blocked_ = true;
    trace_pose(why);
    return;
  }
  pose_ = end;
}

double World::mean_rssi_at(Point p) const {
  double best = -200;
  for (const auto& ap : room_.access_points) {
    const double d = std::max(std::hypot(p.x - ap.at.x, p.y - ap.at.y), kReferenceM);
    const double level = ap.tx_power_dbm - 10.0 * room_.path_loss_exponent * std::log10(d / kReferenceM) -
                         room_.wall_loss_db * walls_crossed(p, ap.at);
    best = std::max(best, level);
  }
  return best;
}

int World::walls_crossed(Point a, Point b) const {
  return static_cast<int>(std::count_if(room_.walls.begin(), room_.walls.end(),
                                        [&](const Wall& w) { return segments_cross(a, b, w.a, w.b); }));
}

double World::gaussian() {
  // Box-Muller over the machine's generator, so readings do not depend on the library's
  // distribution implementation.
  auto& g = m_.rng();
  const double u1 = (static_cast<double>(g() >> 11) + 1.0) * 0x1.0p-53;
  const double u2 = static_cast<double>(g() >> 11) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

int World::rssi() {
  advance();
  double level = mean_rssi_at({pose_.x, pose_.y});
  if (room_.noise_sigma_db > 0) level += room_.noise_sigma_db * gaussian();
  // A received level is always below 0 dBm and above the radio's floor.
  const int dbm = static_cast<int>(std::clamp(std::lround(level), -120L, -1L));
  record_rssi(dbm);
  return dbm;
}

void World::record_rssi(int dbm) {
  advance();
  if (m_.tracing()) {
    announce();
    std::string fields = "\"x\":";
    append_number(fields, pose_.x, 3);
    fields += ",\"y\":";
    append_number(fields, pose_.y, 3);
    fields += ",\"dbm\":" + std::to_string(dbm);
    m_.trace("rssi", fields);
  }
}

void World::place(Point p, double heading_deg) {
  advance();
  pose_ = Pose{p.x, p.y, radians(heading_deg)};
  begin_segment();
  trace_pose("placed");
}

void World::trace_pose(const char* why) {
  if (!m_.tracing()) return;
  announce();
  static constexpr const char* kSteerNames[] = {"straight", "right", "left"};
  std::string fields = "\"x\":";
  append_number(fields, pose_.x, 3);
  fields += ",\"y\":";
  append_number(fields, pose_.y, 3);
  fields += ",\"heading_deg\":";
  append_number(fields, wrapped_degrees(pose_.heading), 1);
  fields += ",\"traction\":" + std::to_string(traction_) + ",\"speed\":" + std::to_string(speed_) +
            ",\"steer\":\"" + kSteerNames[static_cast<int>(steer_)] + "\",\"blocked\":" +
            (blocked_ ? "true" : "false") + ",\"why\":\"" + why + "\"";
  m_.trace("pose", fields);
}

}  // namespace sim
