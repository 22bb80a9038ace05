// Rooms read from JSON: the documented example, defaults, and a clear word on each mistake.
#include "sim/world/world_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

TEST(WorldFile, TheShippedExampleLoadsWhole) {
  // The macro is a string literal joined to the path at compile time, so the test does not depend
  // on the working directory.
  const sim::Room r = sim::load_room(ROVER_SOURCE_DIR "/sim/worlds/two_rooms.json");
  EXPECT_GE(r.walls.size(), 5u);
  // Fatal on a mismatch, because the next check indexes the list.
  ASSERT_EQ(r.access_points.size(), 2u);
  EXPECT_EQ(r.access_points[0].name, "hall");
  EXPECT_GT(r.robot.speed_mps, 0);
}

TEST(WorldFile, OmittedSettingsTakeTheirDefaults) {
  // The smallest room accepted here: one access point with a position, and a robot with a start.
  const sim::Room r = sim::parse_room(R"({"access_points":[{"at":[1,2]}],"robot":{"start":[3,4]}})");
  // Defaults are compared with a default-constructed Room instead of literals, so changing a
  // default in the struct does not break this test.
  const sim::Room d;
  EXPECT_TRUE(r.walls.empty());
  // The generated name counts from one, while the places in error messages count from zero: this
  // same entry would be access_points[0].
  EXPECT_EQ(r.access_points[0].name, "ap1");
  EXPECT_EQ(r.access_points[0].at.x, 1);
  EXPECT_EQ(r.access_points[0].at.y, 2);
  EXPECT_EQ(r.access_points[0].tx_power_dbm, sim::AccessPoint{}.tx_power_dbm);
  EXPECT_EQ(r.path_loss_exponent, d.path_loss_exponent);
  EXPECT_EQ(r.robot.start.x, 3);
  EXPECT_EQ(r.robot.speed_mps, d.robot.speed_mps);
}

TEST(WorldFile, EachSerialDeviceMayHaveAClockErrorOfItsOwn) {
  const sim::Room r = sim::parse_room(
      R"({"access_points":[{"at":[1,2]}],"robot":{"start":[3,4]},)"
      R"("devices":{"wifly":{"clock_error_percent":-1.5},"console":{"clock_error_percent":2}}})");
  EXPECT_DOUBLE_EQ(r.clock_error_percent.wifly, -1.5);
  // Left out of "devices" above, so it keeps no error while its neighbours have theirs.
  EXPECT_DOUBLE_EQ(r.clock_error_percent.motor_board, 0);
  EXPECT_DOUBLE_EQ(r.clock_error_percent.console, 2);
}

TEST(WorldFile, EachMistakeIsNamedWithItsPlace) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  // Each text has a single mistake, and the expected part gives its place as a path with
  // zero-based indices. Unknown keys are refused rather than ignored: otherwise the misspelt
  // "wals" would quietly load as a room without walls.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "world: expected an object"},
      {R"({"robot":{"start":[0,0]}})", "access_points: expected at least one"},
      {R"({"access_points":[{"at":[0,0]}]})", "robot: expected an object"},
      {R"({"access_points":[{"at":[0]}],"robot":{"start":[0,0]}})", "access_points[0].at: expected [x, y]"},
      {R"({"access_points":[{"at":[0,"a"]}],"robot":{"start":[0,0]}})", "access_points[0].at[1]: expected a number"},
      {R"({"access_points":[{"at":[0,0]}],"robot":{}})", "robot: missing \"start\""},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0]},"walls":[[1,2,3]]})", "walls[0]: expected [x1, y1, x2, y2]"},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0],"speed_mps":0}})", "robot.speed_mps: must be greater than 0"},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0],"steer_deg":90}})", "robot.steer_deg: must lie between"},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0]},"path_loss_exponent":-2})", "world.path_loss_exponent"},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0]},"noise_sigma_db":-1})", "world.noise_sigma_db"},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0]},"wals":[]})", "world: unknown key \"wals\""},
      {R"({"access_points":[{"at":[0,0],"power":3}],"robot":{"start":[0,0]}})", "access_points[0]: unknown key \"power\""},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0]},"devices":{"gps":{}}})", "devices: unknown key \"gps\""},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0]},"devices":{"wifly":{"clock_error_percent":11}}})",
       "devices.wifly.clock_error_percent: must be at least -10 and at most 10"},
      {R"({"access_points":[{"at":[0,0]}],"robot":{"start":[0,0]},"devices":{"console":3}})", "devices.console: expected an object"},
  };
  for (const auto& c : cases) {
    try {
      (void)sim::parse_room(c.json);
      // Reached only if the parser accepted the text. The failure is not fatal, so the remaining
      // cases still run and are reported.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const sim::WorldFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.json << " gave: " << e.what();
    }
  }
}

// One setting of a valid room changed: accepted at its bound, refused just past it with
// the place and the bound named.
struct BoundCase {
  // Indices are path segments here: "/walls/0/3" is the y2 of the first wall, which the messages
  // write as walls[0][3].
  const char* pointer;  // JSON pointer of the setting
  double value;
  const char* refused;  // part of the message; nullptr: accepted
};

TEST(WorldFile, EveryNumberIsCheckedAgainstItsBound) {
  // Whether a bound itself is allowed differs by setting, so the rows at the limits matter. Zero
  // is accepted for wall_loss_db and radius_m but refused for path_loss_exponent, and steer_deg
  // takes 79.9 but not 80.
  const BoundCase cases[] = {
      {"/robot/start/0", 1000, nullptr},
      {"/robot/start/0", -1000, nullptr},
      {"/robot/start/0", 1000.001, "robot.start[0]: must lie within 1000 m of the origin on each axis, not 1000"},
      {"/robot/start/1", -1e300, "robot.start[1]: must lie within 1000 m"},
      {"/walls/0/3", -1000.5, "walls[0][3]: must lie within 1000 m"},
      {"/access_points/0/at/0", 2000, "access_points[0].at[0]: must lie within 1000 m"},
      {"/access_points/0/tx_power_dbm", 30, nullptr},
      {"/access_points/0/tx_power_dbm", -120, nullptr},
      {"/access_points/0/tx_power_dbm", 30.5, "access_points[0].tx_power_dbm: must be at least -120 and at most 30 dBm"},
      {"/access_points/0/tx_power_dbm", -121, "access_points[0].tx_power_dbm: must be at least -120"},
      {"/path_loss_exponent", 10, nullptr},
      {"/path_loss_exponent", 10.5, "world.path_loss_exponent: must be greater than 0 and at most 10"},
      {"/path_loss_exponent", 0, "world.path_loss_exponent: must be greater than 0"},
      {"/wall_loss_db", 100, nullptr},
      {"/wall_loss_db", 0, nullptr},
      {"/wall_loss_db", 100.5, "world.wall_loss_db: must not be negative and at most 100 dB"},
      {"/wall_loss_db", -0.5, "world.wall_loss_db: must not be negative"},
      {"/noise_sigma_db", 30, nullptr},
      {"/noise_sigma_db", 31, "world.noise_sigma_db: must not be negative and at most 30 dB"},
      {"/robot/heading_deg", 360, nullptr},
      {"/robot/heading_deg", -360, nullptr},
      {"/robot/heading_deg", 361, "robot.heading_deg: must be at least -360 and at most 360 degrees"},
      {"/robot/speed_mps", 10, nullptr},
      {"/robot/speed_mps", 1e300, "robot.speed_mps: must be greater than 0 and at most 10 m/s, not 1e+300"},
      {"/robot/wheelbase_m", 1000, nullptr},
      {"/robot/wheelbase_m", 1000.5, "robot.wheelbase_m: must be greater than 0 and at most 1000 m"},
      {"/robot/radius_m", 0, nullptr},
      {"/robot/radius_m", 1000, nullptr},
      {"/robot/radius_m", 1e6, "robot.radius_m: must not be negative and at most 1000 m"},
      {"/robot/steer_deg", 79.9, nullptr},
      {"/robot/steer_deg", 80, "robot.steer_deg: must lie between 0 and 80 degrees, not 80"},
  };
  // Names every setting the table points at, each with a value inside its bounds, so a refusal can
  // come only from the value a case puts in.
  const nlohmann::json base = nlohmann::json::parse(R"({
    "walls": [[0, 0, 10, 0]], "access_points": [{"at": [5, 5], "tx_power_dbm": -35}],
    "path_loss_exponent": 3, "wall_loss_db": 6, "noise_sigma_db": 1,
    "robot": {"start": [2, 2], "heading_deg": 0, "speed_mps": 0.5, "wheelbase_m": 0.3, "steer_deg": 20, "radius_m": 0.15}
  })");
  for (const BoundCase& c : cases) {
    // A fresh copy for each case, so one case's bad value cannot cause the refusal seen in the
    // next.
    nlohmann::json room = base;
    room[nlohmann::json::json_pointer(c.pointer)] = c.value;
    // Going through text exercises the same parser as a file. The dump keeps enough digits for a
    // double to read back unchanged, so 1000.001 stays just past its bound.
    const std::string text = room.dump();
    if (c.refused == nullptr) {
      EXPECT_NO_THROW((void)sim::parse_room(text)) << c.pointer << " = " << c.value;
      // An accepted case has no message to look for, and its null pointer must not reach find()
      // below.
      continue;
    }
    try {
      (void)sim::parse_room(text);
      ADD_FAILURE() << "accepted: " << c.pointer << " = " << c.value;
    } catch (const sim::WorldFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << c.pointer << " gave: " << e.what();
    }
  }
}

// Joins the pieces in one buffer (GCC 12 at -O3 misreads "literal" + std::string as an overlap).
std::string Joined(std::initializer_list<std::string_view> pieces) {
  // The pieces are only views of the caller's strings, so the result is built as a string that
  // owns its bytes.
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

TEST(WorldFile, NumbersTooLargeToReadAndTooManyItemsAreRefused) {
  // Gives the error message, or "accepted", so that one comparison covers both outcomes and checks
  // the whole text. The explicit return type matters: it copies e.what() before the exception that
  // owns the characters is destroyed.
  const auto refused = [](const std::string& text) -> std::string {
    try {
      (void)sim::parse_room(text);
    } catch (const sim::WorldFileError& e) {
      return e.what();
    }
    return "accepted";
  };
  // 1e400 is well-formed JSON but beyond the largest double, about 1.8e308. The number reader
  // therefore fails before the 1000 m bound is looked at, and the message names no setting.
  EXPECT_EQ(refused(R"({"access_points":[{"at":[0,0]}],"robot":{"start":[1e400,3]}})"),
            "not a readable world: number overflow parsing '1e400'");
  std::string walls = "[";
  // The <= makes one item more than the limit, 1001 walls for a maximum of 1000. The walls are all
  // valid, so only their count can be refused. The first item gets no comma before it.
  for (std::size_t i = 0; i <= sim::WorldBounds::kMaxWalls; ++i) walls.append(i == 0 ? "" : ",").append("[0,0,1,1]");
  walls += "]";
  EXPECT_EQ(refused(Joined({R"({"walls":)", walls, R"(,"access_points":[{"at":[0,0]}],"robot":{"start":[3,3]}})"})),
            "walls: 1001 walls: at most 1000");
  std::string aps = "[";
  // The same one-too-many count: 101 access points for a maximum of 100.
  for (std::size_t i = 0; i <= sim::WorldBounds::kMaxAccessPoints; ++i) aps.append(i == 0 ? "" : ",").append(R"({"at":[0,0]})");
  aps += "]";
  EXPECT_EQ(refused(Joined({R"({"access_points":)", aps, R"(,"robot":{"start":[3,3]}})"})),
            "access_points: 101 access points: at most 100");
  // Exactly at the limit, so the first use below is accepted.
  const std::string name64(64, 'n');
  EXPECT_EQ(refused(Joined({R"({"access_points":[{"name":")", name64, R"(","at":[0,0]}],"robot":{"start":[3,3]}})"})),
            "accepted");
  // The extra 'n' that opens the last piece makes the name 65 bytes, one past the limit.
  EXPECT_EQ(refused(Joined({R"({"access_points":[{"name":")", name64, R"(n","at":[0,0]}],"robot":{"start":[3,3]}})"})),
            "access_points[0].name: at most 64 bytes");
}

TEST(WorldFile, AMissingFileIsReported) {
  // Only the exception type is checked. A different type would escape the macro's match and fail
  // the test.
  EXPECT_THROW((void)sim::load_room("/nonexistent/room.json"), sim::WorldFileError);
}

// The device delivers zero bytes without end, so the loader has to stop by counting what it reads;
// waiting for the end of the file would hang the test.
TEST(WorldFile, AFileThatNeverEndsIsRefusedAfterAMegabyte) {
  try {
    (void)sim::load_room("/dev/zero");
    ADD_FAILURE() << "accepted /dev/zero";
  } catch (const sim::WorldFileError& e) {
    // The exact text matters: zero bytes are not JSON either, and a parse error would also be a
    // WorldFileError. Only this message shows that the size limit, 1024 KiB or one MiB, ended the
    // read.
    EXPECT_STREQ(e.what(), "larger than 1024 KiB: not a room");
  }
}

}  // namespace
