// Rooms read from JSON: the documented example, defaults, and a clear word on each mistake.
#include "sim/world_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Exercises the two ways into the room parser, load_room with a path and parse_room with text in
// memory. Good input is checked through the fields of the returned Room, bad input through the
// sim::WorldFileError it must raise. The tests share no state and can run in any order.
TEST(WorldFile, TheShippedExampleLoadsWhole) {
  const sim::Room r = sim::load_room(ROVER_SOURCE_DIR "/sim/worlds/two_rooms.json");
  EXPECT_GE(r.walls.size(), 5u);
  // Fatal, unlike the checks around it, because the next line indexes the vector. The wall and
  // speed checks are only lower bounds, so the example can be tuned without breaking this test.
  ASSERT_EQ(r.access_points.size(), 2u);
  EXPECT_EQ(r.access_points[0].name, "hall");
  EXPECT_GT(r.robot.speed_mps, 0);
}

TEST(WorldFile, OmittedSettingsTakeTheirDefaults) {
  const sim::Room r = sim::parse_room(R"({"access_points":[{"at":[1,2]}],"robot":{"start":[3,4]}})");
  // A default-constructed Room supplies the expected values, so changing a default needs no edit
  // here.
  const sim::Room d;
  EXPECT_TRUE(r.walls.empty());
  // An access point without a name gets one counted from 1, so index 0 becomes "ap1".
  EXPECT_EQ(r.access_points[0].name, "ap1");
  EXPECT_EQ(r.access_points[0].at.x, 1);
  EXPECT_EQ(r.access_points[0].at.y, 2);
  EXPECT_EQ(r.access_points[0].tx_power_dbm, sim::AccessPoint{}.tx_power_dbm);
  EXPECT_EQ(r.path_loss_exponent, d.path_loss_exponent);
  EXPECT_EQ(r.robot.start.x, 3);
  EXPECT_EQ(r.robot.speed_mps, d.robot.speed_mps);
}

TEST(WorldFile, EachMistakeIsNamedWithItsPlace) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  // Each document holds a single mistake, so the message can only come from that one. Indexes in
  // the messages count from 0: the "a" in [0,"a"] is reported as at[1].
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
  };
  for (const auto& c : cases) {
    try {
      (void)sim::parse_room(c.json);
      // Non-fatal, so the remaining cases still run. An exception of another type is not caught
      // below and fails the test.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const sim::WorldFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.json << " gave: " << e.what();
    }
  }
}

TEST(WorldFile, AMissingFileIsReported) {
  EXPECT_THROW((void)sim::load_room("/nonexistent/room.json"), sim::WorldFileError);
}

}  // namespace
