// JSON form of a room: walls as [x1, y1, x2, y2] segments in metres, access points with a
// position and a reference power, the propagation constants and the robot's start.
#include "sim/world/world_file.h"

#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

using nlohmann::json;

// Turns JSON text into a Room and stops at the first fault with a WorldFileError. parse_room takes
// the document section by section and passes each value, with its path such as walls[2][1],
// through small checkers that end in fail, so the message names the place. Optional numbers left
// out keep the value the Room was built with. load_room reads the text from disk under a size cap
// before parsing, and its second form turns the exception into a false return.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw WorldFileError(where + ": " + what);
}

double number(const json& j, const std::string& where) {
  if (!j.is_number()) fail(where, "expected a number");
  const double v = j.get<double>();
  if (!std::isfinite(v)) fail(where, "expected a finite number");
  return v;
}

// %g drops trailing zeros, so a bound reads as 0.5 and not 0.500000 in a message.
std::string shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// A number between its bounds: `above` or `from` the low one (exclusive or inclusive),
// at most the high one; the message says which bound it broke and gives both.
struct Range {
  double low;
  bool low_inclusive;
  double high;
  const char* unit;  // "" for none

  // For example {0, true, 5, "m"} gives "must not be negative and at most 5 m", and {0, false, 5,
  // ""} gives "must be greater than 0 and at most 5".
  std::string text() const {
    const std::string u = *unit != '\0' ? std::string(" ") + unit : std::string();
    if (low_inclusive && low == 0) return "must not be negative and at most " + shown(high) + u;
    return std::string(low_inclusive ? "must be at least " : "must be greater than ") + shown(low) + " and at most " +
           shown(high) + u;
  }
  bool holds(double v) const { return (low_inclusive ? v >= low : v > low) && v <= high; }
};

double ranged(const json& j, const std::string& where, const Range& range) {
  const double v = number(j, where);
  if (!range.holds(v)) fail(where, range.text() + ", not " + shown(v));
  return v;
}

// Only an absent key gives the fallback, which is not checked against the range. A key that is
// present but null goes on to number and is refused.
double field(const json& obj, const char* key, const std::string& where, double fallback, const Range& range) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return ranged(*it, where + "." + key, range);
}

double coordinate(const json& j, const std::string& where) {
  const double v = number(j, where);
  if (std::fabs(v) > WorldBounds::kExtentM)
    fail(where, "must lie within " + shown(WorldBounds::kExtentM) + " m of the origin on each axis, not " + shown(v));
  return v;
}

// A misspelt optional key would otherwise leave its default in force unnoticed. This looks at one
// level only, so each nested object needs its own call.
void only_keys(const json& obj, std::initializer_list<const char*> keys, const std::string& where) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) fail(where, "unknown key \"" + key + "\"");
  }
}

Point point(const json& j, const std::string& where) {
  // The size is checked before the elements are touched, because indexing a const array past its
  // end is undefined.
  if (!j.is_array() || j.size() != 2) fail(where, "expected [x, y]");
  return {coordinate(j[0], where + "[0]"), coordinate(j[1], where + "[1]")};
}

}  // namespace

Room parse_room(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text.begin(), json_text.end());
  } catch (const json::parse_error& e) {
    // parse_error derives from json::exception, so its handler has to come first.
    throw WorldFileError(std::string("not valid JSON: ") + e.what());
  } catch (const json::exception& e) {
    // A number beyond a double ("1e400") and the like: the library's words, without its tag.
    const std::string what = e.what();
    // "[json.exception.out_of_range.406] number overflow" becomes "number overflow": the 2 skips
    // the bracket and the space.
    const auto tag_end = what.find("] ");
    throw WorldFileError("not a readable world: " + (tag_end == std::string::npos ? what : what.substr(tag_end + 2)));
  }
  if (!doc.is_object()) fail("world", "expected an object");
  // A new top-level key must be added here as well as read below, or files that use it are
  // refused.
  only_keys(doc, {"walls", "access_points", "path_loss_exponent", "wall_loss_db", "noise_sigma_db", "robot", "devices"},
            "world");

  Room room;
  // Walls and access points come from the file alone; a file without "walls" gives a room with
  // none.
  room.walls.clear();
  room.access_points.clear();

  const auto walls = doc.find("walls");
  if (walls != doc.end()) {
    if (!walls->is_array()) fail("walls", "expected an array of [x1, y1, x2, y2]");
    if (walls->size() > WorldBounds::kMaxWalls)
      fail("walls", std::to_string(walls->size()) + " walls: at most " + std::to_string(WorldBounds::kMaxWalls));
    for (std::size_t i = 0; i < walls->size(); ++i) {
      const auto& w = (*walls)[i];
      const std::string where = "walls[" + std::to_string(i) + "]";
      if (!w.is_array() || w.size() != 4) fail(where, "expected [x1, y1, x2, y2]");
      // Braces evaluate left to right, so the lowest bad index is the one reported. A wall whose
      // two ends coincide is accepted, and distance_to_segment treats it as a point.
      room.walls.push_back({{coordinate(w[0], where + "[0]"), coordinate(w[1], where + "[1]")},
                            {coordinate(w[2], where + "[2]"), coordinate(w[3], where + "[3]")}});
    }
  }

  const auto aps = doc.find("access_points");
  // Missing, not an array and empty all get the same message. With no access point, mean_rssi_at
  // would stay at its starting value of -200.
  if (aps == doc.end() || !aps->is_array() || aps->empty()) fail("access_points", "expected at least one access point");
  if (aps->size() > WorldBounds::kMaxAccessPoints)
    fail("access_points", std::to_string(aps->size()) + " access points: at most " +
                              std::to_string(WorldBounds::kMaxAccessPoints));
  for (std::size_t i = 0; i < aps->size(); ++i) {
    const auto& a = (*aps)[i];
    const std::string where = "access_points[" + std::to_string(i) + "]";
    if (!a.is_object()) fail(where, "expected an object");
    only_keys(a, {"name", "at", "tx_power_dbm"}, where);
    AccessPoint ap;
    // Default names count from 1 while error paths count from 0, so access_points[0] is "ap1"
    // unless it brings its own name.
    ap.name = "ap" + std::to_string(i + 1);
    if (const auto n = a.find("name"); n != a.end()) {
      if (!n->is_string()) fail(where + ".name", "expected a text");
      ap.name = n->get<std::string>();
      // The limit counts bytes, not characters: an accented letter in UTF-8 takes two.
      if (ap.name.size() > WorldBounds::kMaxNameBytes)
        fail(where + ".name", "at most " + std::to_string(WorldBounds::kMaxNameBytes) + " bytes");
    }
    const auto at = a.find("at");
    if (at == a.end()) fail(where, "missing \"at\"");
    ap.at = point(*at, where + ".at");
    ap.tx_power_dbm = field(a, "tx_power_dbm", where, ap.tx_power_dbm,
                            Range{WorldBounds::kMinTxPowerDbm, true, WorldBounds::kMaxTxPowerDbm, "dBm"});
    room.access_points.push_back(ap);
  }

  // Zero is excluded because the level would then not fall with distance. With an exponent of 3, a
  // point 10 m away loses 10 * 3 * log10(10) = 30 dB.
  room.path_loss_exponent = field(doc, "path_loss_exponent", "world", room.path_loss_exponent,
                                  Range{0, false, WorldBounds::kMaxPathLossExponent, ""});
  room.wall_loss_db =
      field(doc, "wall_loss_db", "world", room.wall_loss_db, Range{0, true, WorldBounds::kMaxWallLossDb, "dB"});
  // Zero is allowed and makes World::rssi skip its draw from the random generator.
  room.noise_sigma_db =
      field(doc, "noise_sigma_db", "world", room.noise_sigma_db, Range{0, true, WorldBounds::kMaxNoiseSigmaDb, "dB"});

  const auto robot = doc.find("robot");
  if (robot == doc.end() || !robot->is_object()) fail("robot", "expected an object with \"start\"");
  only_keys(*robot, {"start", "heading_deg", "speed_mps", "wheelbase_m", "steer_deg", "radius_m"}, "robot");
  const auto start = robot->find("start");
  if (start == robot->end()) fail("robot", "missing \"start\"");
  RobotConfig& r = room.robot;
  r.start = point(*start, "robot.start");
  r.heading_deg = field(*robot, "heading_deg", "robot", r.heading_deg,
                        Range{-WorldBounds::kMaxHeadingDeg, true, WorldBounds::kMaxHeadingDeg, "degrees"});
  r.speed_mps = field(*robot, "speed_mps", "robot", r.speed_mps, Range{0, false, WorldBounds::kMaxSpeedMps, "m/s"});
  // pose_after divides by the wheelbase to get the curvature, so zero is excluded.
  r.wheelbase_m =
      field(*robot, "wheelbase_m", "robot", r.wheelbase_m, Range{0, false, WorldBounds::kMaxSizeM, "m"});
  const auto steer = robot->find("steer_deg");
  if (steer != robot->end()) {
    r.steer_deg = number(*steer, "robot.steer_deg");
    // Both ends are exclusive, which Range cannot express for the high one. At 0 the tangent is 0,
    // and both the arc in pose_after and the circle length in advance would divide by it. The
    // angle has no sign here: pose_after takes the side from Steer.
    if (!(r.steer_deg > 0 && r.steer_deg < 80))
      fail("robot.steer_deg", "must lie between 0 and 80 degrees, not " + shown(r.steer_deg));
  }
  r.radius_m = field(*robot, "radius_m", "robot", r.radius_m, Range{0, true, WorldBounds::kMaxSizeM, "m"});

  // "devices": {"wifly": {"clock_error_percent": -1}, ...}: each serial device's crystal.
  if (const auto devices = doc.find("devices"); devices != doc.end()) {
    if (!devices->is_object()) fail("devices", "expected an object");
    only_keys(*devices, {"wifly", "motor_board", "console"}, "devices");
    const Range clock{-WorldBounds::kMaxClockErrorPercent, true, WorldBounds::kMaxClockErrorPercent, "%"};
    // Writes through the reference into the room. A device that is absent, or present without the
    // key, keeps its current percentage.
    auto device = [&](const char* name, double& percent) {
      const auto d = devices->find(name);
      if (d == devices->end()) return;
      const std::string where = std::string("devices.") + name;
      if (!d->is_object()) fail(where, "expected an object");
      only_keys(*d, {"clock_error_percent"}, where);
      percent = field(*d, "clock_error_percent", where, percent, clock);
    };
    device("wifly", room.clock_error_percent.wifly);
    device("motor_board", room.clock_error_percent.motor_board);
    device("console", room.clock_error_percent.console);
  }
  return room;
}

Room load_room(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WorldFileError("cannot open the file");
  // Read no more than a room can be: a device or a pipe that never ends is refused too.
  std::string text(WorldBounds::kMaxFileBytes + 1, '\0');
  // A file shorter than the buffer sets the stream's fail state, which is the normal case here;
  // gcount tells how many bytes came.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The buffer is one byte longer than the limit, so a file of exactly the limit passes and one
  // byte more is enough to be noticed.
  if (text.size() > WorldBounds::kMaxFileBytes)
    throw WorldFileError("larger than " + std::to_string(WorldBounds::kMaxFileBytes / 1024) + " KiB: not a room");
  return parse_room(text);
}

// The form for callers that do not want the exception; error may be null and is left alone on
// success. Exceptions other than WorldFileError still pass through.
bool load_room(const std::string& path, Room& room, std::string* error) {
  try {
    // The assignment happens only after loading has succeeded, so on failure the caller's room
    // keeps its old contents.
    room = load_room(path);
    return true;
  } catch (const WorldFileError& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

}  // namespace sim
