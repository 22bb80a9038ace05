// JSON form of a room: walls as [x1, y1, x2, y2] segments in metres, access points with a
// position and a reference power, the propagation constants and the robot's start.
#include "sim/world_file.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

using nlohmann::json;

// Callers rely on this not returning: the lines after a failed check use the value as if it had
// passed.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw WorldFileError(where + ": " + what);
}

// Integers are accepted and come back as double; a text such as "3" is refused, not converted.
double number(const json& j, const std::string& where) {
  if (!j.is_number()) fail(where, "expected a number");
  const double v = j.get<double>();
  if (!std::isfinite(v)) fail(where, "expected a finite number");
  return v;
}

// Only a missing key gives the fallback. A key that is present with another type, null included,
// is an error, reported under its full path, such as robot.speed_mps.
double field(const json& obj, const char* key, const std::string& where, double fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return number(*it, where + "." + key);
}

// Refuses keys that are not listed, so that a misspelt optional key stops the load instead of
// quietly leaving the default in force.
void only_keys(const json& obj, std::initializer_list<const char*> keys, const std::string& where) {
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) fail(where, "unknown key \"" + key + "\"");
  }
}

Point point(const json& j, const std::string& where) {
  if (!j.is_array() || j.size() != 2) fail(where, "expected [x, y]");
  return {number(j[0], where + "[0]"), number(j[1], where + "[1]")};
}

void positive(double v, const std::string& where) {
  if (!(v > 0)) fail(where, "must be greater than 0");
}

}  // namespace

// Required are at least one access point, an "at" for each, and a robot with a "start"; the other
// values fall back to what a default-constructed object holds. The first check that fails throws,
// so no partly filled room is returned.
Room parse_room(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text.begin(), json_text.end());
  } catch (const json::parse_error& e) {
    throw WorldFileError(std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) fail("world", "expected an object");
  only_keys(doc, {"walls", "access_points", "path_loss_exponent", "wall_loss_db", "noise_sigma_db", "robot"},
            "world");

  Room room;
  // Whatever walls and access points a default Room has are dropped, so a document without "walls"
  // gives a room with none.
  room.walls.clear();
  room.access_points.clear();

  const auto walls = doc.find("walls");
  if (walls != doc.end()) {
    if (!walls->is_array()) fail("walls", "expected an array of [x1, y1, x2, y2]");
    for (std::size_t i = 0; i < walls->size(); ++i) {
      const auto& w = (*walls)[i];
      const std::string where = "walls[" + std::to_string(i) + "]";
      if (!w.is_array() || w.size() != 4) fail(where, "expected [x1, y1, x2, y2]");
      // For example, [0, 0, 12, 0] becomes the segment from (0, 0) to (12, 0).
      room.walls.push_back({{number(w[0], where), number(w[1], where)}, {number(w[2], where), number(w[3], where)}});
    }
  }

  const auto aps = doc.find("access_points");
  // The order of the tests matters: the iterator may be used only once it is known not to be the
  // end.
  if (aps == doc.end() || !aps->is_array() || aps->empty()) fail("access_points", "expected at least one access point");
  for (std::size_t i = 0; i < aps->size(); ++i) {
    const auto& a = (*aps)[i];
    const std::string where = "access_points[" + std::to_string(i) + "]";
    if (!a.is_object()) fail(where, "expected an object");
    only_keys(a, {"name", "at", "tx_power_dbm"}, where);
    AccessPoint ap;
    // Default names count from 1 while error messages use the index, so an unnamed
    // access_points[0] is called "ap1".
    ap.name = "ap" + std::to_string(i + 1);
    if (const auto n = a.find("name"); n != a.end()) {
      if (!n->is_string()) fail(where + ".name", "expected a text");
      ap.name = n->get<std::string>();
    }
    const auto at = a.find("at");
    if (at == a.end()) fail(where, "missing \"at\"");
    ap.at = point(*at, where + ".at");
    ap.tx_power_dbm = field(a, "tx_power_dbm", where, ap.tx_power_dbm);
    room.access_points.push_back(ap);
  }

  room.path_loss_exponent = field(doc, "path_loss_exponent", "world", room.path_loss_exponent);
  positive(room.path_loss_exponent, "world.path_loss_exponent");
  room.wall_loss_db = field(doc, "wall_loss_db", "world", room.wall_loss_db);
  // Zero passes here and for the noise, unlike for the exponent above.
  if (room.wall_loss_db < 0) fail("world.wall_loss_db", "must not be negative");
  room.noise_sigma_db = field(doc, "noise_sigma_db", "world", room.noise_sigma_db);
  if (room.noise_sigma_db < 0) fail("world.noise_sigma_db", "must not be negative");

  const auto robot = doc.find("robot");
  if (robot == doc.end() || !robot->is_object()) fail("robot", "expected an object with \"start\"");
  only_keys(*robot, {"start", "heading_deg", "speed_mps", "wheelbase_m", "steer_deg", "radius_m"}, "robot");
  const auto start = robot->find("start");
  if (start == robot->end()) fail("robot", "missing \"start\"");
  // A reference into the room, so each line below reads the default as its fallback and overwrites
  // it in place.
  RobotConfig& r = room.robot;
  r.start = point(*start, "robot.start");
  r.heading_deg = field(*robot, "heading_deg", "robot", r.heading_deg);
  r.speed_mps = field(*robot, "speed_mps", "robot", r.speed_mps);
  positive(r.speed_mps, "robot.speed_mps");
  r.wheelbase_m = field(*robot, "wheelbase_m", "robot", r.wheelbase_m);
  positive(r.wheelbase_m, "robot.wheelbase_m");
  r.steer_deg = field(*robot, "steer_deg", "robot", r.steer_deg);
  // Both ends are excluded: 0 and 80 are refused, 79.9 passes.
  if (!(r.steer_deg > 0 && r.steer_deg < 80)) fail("robot.steer_deg", "must lie between 0 and 80 degrees");
  r.radius_m = field(*robot, "radius_m", "robot", r.radius_m);
  if (r.radius_m < 0) fail("robot.radius_m", "must not be negative");
  return room;
}

// The message for a file that cannot be opened does not name the path, so a caller that wants it
// shown has to add it.
Room load_room(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw WorldFileError("cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_room(text.str());
}

// The form that reports failure by its result. The assignment happens only after the other
// overload has returned, so on failure the room keeps its earlier value. Only WorldFileError
// becomes false, other exceptions pass through, and error may be null.
bool load_room(const std::string& path, Room& room, std::string* error) {
  try {
    room = load_room(path);
    return true;
  } catch (const WorldFileError& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

}  // namespace sim
