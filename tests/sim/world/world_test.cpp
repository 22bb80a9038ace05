// The world model: motion from traction and steering, walls that stop the robot, the
// path-loss readings and their seeded noise.
#include "sim/world/world.h"
#include "sim/world/world_rssi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sim::Nanos;

constexpr Nanos kSecond = 1'000'000'000;

struct Record {
  Nanos t;
  std::string ev;
  std::string fields;
};

class RecordingSink final : public sim::TraceSink {
 public:
  void record(Nanos t, std::string_view ev, std::string_view fields) override {
    records.push_back({t, std::string(ev), std::string(fields)});
  }
  std::vector<Record> records;
};

// An open room: no walls near the robot, no noise, the robot at the origin facing +x.
sim::Room open_room() {
  sim::Room r;
  r.access_points = {{"ap", {0, 0}, -30}};
  r.path_loss_exponent = 2.0;
  r.wall_loss_db = 5.0;
  r.noise_sigma_db = 0;
  r.robot.start = {0, 0};
  r.robot.heading_deg = 0;
  r.robot.speed_mps = 0.5;
  return r;
}

class WorldTest : public ::testing::Test {
 protected:
  void run_for(Nanos d) { scope.get().run_until(scope.get().now() + d); }
  sim::MachineScope scope;
};

TEST_F(WorldTest, ForwardAndBackMoveAtTheFixedSpeedAndStopAtSpeedZero) {
  sim::World w(scope.get(), open_room());
  w.set_traction(1, 9);
  run_for(2 * kSecond);
  EXPECT_NEAR(w.pose().x, 1.0, 1e-9);
  w.set_traction(1, 0);
  run_for(5 * kSecond);
  EXPECT_NEAR(w.pose().x, 1.0, 1e-9);
  w.set_traction(-1, 9);
  run_for(1 * kSecond);
  EXPECT_NEAR(w.pose().x, 0.5, 1e-9);
  EXPECT_NEAR(w.pose().y, 0.0, 1e-9);
  EXPECT_NEAR(w.pose().heading, 0.0, 1e-12);
}

TEST_F(WorldTest, SteeringTurnsAlongTheBicycleArc) {
  sim::Room room = open_room();
  sim::World w(scope.get(), room);
  w.set_steer(sim::Steer::Right);
  w.set_traction(1, 9);
  run_for(2 * kSecond);
  const double k = std::tan(room.robot.steer_deg * std::numbers::pi / 180) / room.robot.wheelbase_m;
  const sim::Pose p = w.pose();
  EXPECT_NEAR(p.heading, -k * 1.0, 1e-9);  // right turns clockwise
  EXPECT_NEAR(p.x, std::sin(k) / k, 1e-9);
  EXPECT_NEAR(p.y, -(1 - std::cos(k)) / k, 1e-9);

  // Straightening keeps the heading reached; left turns counter-clockwise.
  w.set_steer(sim::Steer::Straight);
  run_for(kSecond);
  EXPECT_NEAR(w.pose().heading, -k, 1e-9);
  w.set_steer(sim::Steer::Left);
  run_for(2 * kSecond);
  EXPECT_NEAR(w.pose().heading, 0.0, 1e-9);
}

TEST_F(WorldTest, AWallStopsTheRobotAtItsRadiusAndItCanBackAway) {
  sim::Room room = open_room();
  room.walls = {{{2, -5}, {2, 5}}};
  sim::World w(scope.get(), room);
  w.set_traction(1, 9);
  run_for(10 * kSecond);  // would be 5 m without the wall
  const sim::Pose stopped = w.pose();
  EXPECT_TRUE(w.blocked());
  EXPECT_LE(stopped.x, 2 - room.robot.radius_m);
  EXPECT_GT(stopped.x, 2 - room.robot.radius_m - 0.011);
  run_for(10 * kSecond);
  EXPECT_DOUBLE_EQ(w.pose().x, stopped.x);

  w.set_traction(-1, 9);
  EXPECT_FALSE(w.blocked());
  run_for(kSecond);
  EXPECT_NEAR(w.pose().x, stopped.x - 0.5, 1e-9);
}

TEST_F(WorldTest, WhenThePoseIsLookedAtDoesNotChangeWhereTheRobotGoes) {
  sim::Room room = open_room();
  room.walls = {{{1.7, -5}, {1.7, 5}}};
  sim::World watched(scope.get(), room);
  sim::World unwatched(scope.get(), room);
  watched.set_steer(sim::Steer::Left);
  unwatched.set_steer(sim::Steer::Left);
  watched.set_traction(1, 9);
  unwatched.set_traction(1, 9);
  for (int i = 0; i < 700; ++i) {
    run_for(kSecond / 137);
    (void)watched.pose();
  }
  EXPECT_EQ(watched.pose().x, unwatched.pose().x);
  EXPECT_EQ(watched.pose().y, unwatched.pose().y);
  EXPECT_EQ(watched.pose().heading, unwatched.pose().heading);
}

TEST_F(WorldTest, PathLossFallsWithDistanceAndWithEachWallOnTheLineOfSight) {
  sim::Room room = open_room();
  room.walls = {{{3, -1}, {3, 1}}, {{5, -1}, {5, 1}}};
  const sim::World w(scope.get(), room);
  struct Case {
    double x;
    double expected;
  };
  // -30 dBm at 1 m, exponent 2 (6.02 dB per doubling), 5 dB per wall crossed.
  const Case cases[] = {
      {0.5, -30.0},  // inside the reference distance
      {1.0, -30.0},
      {2.0, -30.0 - 20 * std::log10(2.0)},
      {4.0, -30.0 - 20 * std::log10(4.0) - 5},
      {8.0, -30.0 - 20 * std::log10(8.0) - 10},
  };
  double previous = 0;
  for (const auto& c : cases) {
    const double level = w.mean_rssi_at({c.x, 0});
    EXPECT_NEAR(level, c.expected, 1e-9) << "at x=" << c.x;
    EXPECT_LE(level, previous);
    previous = level;
  }
  EXPECT_EQ(w.walls_crossed({8, 0}, {0, 0}), 2);
  EXPECT_EQ(w.walls_crossed({8, 2}, {0, 2}), 0);
}

TEST_F(WorldTest, TheStrongestAccessPointIsHeard) {
  sim::Room room = open_room();
  room.access_points.push_back({"far", {10, 0}, -20});
  const sim::World w(scope.get(), room);
  EXPECT_NEAR(w.mean_rssi_at({1, 0}), -30.0, 1e-9);                            // the near one
  EXPECT_NEAR(w.mean_rssi_at({9, 0}), -20.0, 1e-9);                            // the strong one
  EXPECT_NEAR(w.mean_rssi_at({5, 0}), -20.0 - 20 * std::log10(5.0), 1e-9);
}

std::vector<int> readings(std::uint64_t seed) {
  sim::MachineScope scope;
  scope.get().seed(seed);
  sim::Room room = open_room();
  room.noise_sigma_db = 2.0;
  sim::World w(scope.get(), room);
  w.set_traction(1, 9);
  std::vector<int> out;
  for (int i = 0; i < 40; ++i) {
    scope.get().run_until(scope.get().now() + kSecond / 10);
    out.push_back(w.rssi());
  }
  return out;
}

TEST(WorldNoise, TheSameSeedGivesTheSameReadingsAndAnotherSeedOthers) {
  EXPECT_EQ(readings(7), readings(7));
  EXPECT_NE(readings(7), readings(8));
}

TEST(WorldNoise, NoiseHasTheConfiguredSpreadAroundTheMean) {
  sim::MachineScope scope;
  sim::Room room = open_room();
  room.robot.start = {4, 0};
  room.noise_sigma_db = 2.0;
  sim::World w(scope.get(), room);
  const double mean = w.mean_rssi_at({4, 0});
  double sum = 0;
  double sum2 = 0;
  constexpr int n = 4000;
  for (int i = 0; i < n; ++i) {
    const double d = w.rssi() - mean;
    sum += d;
    sum2 += d * d;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.15);
  // Rounding to whole dB adds 1/12 dB² of variance.
  EXPECT_NEAR(std::sqrt(sum2 / n), std::sqrt(4.0 + 1.0 / 12), 0.15);
}

TEST_F(WorldTest, ReadingsAreWholeNegativeDecibels) {
  sim::Room room = open_room();
  room.access_points = {{"hot", {0, 0}, 10}};
  sim::World w(scope.get(), room);
  EXPECT_EQ(w.rssi(), -1);
  room.access_points = {{"cold", {0, 0}, -300}};
  sim::World far(scope.get(), room);
  EXPECT_EQ(far.rssi(), -120);
}

TEST_F(WorldTest, ThePoseIsTracedAfterEveryChangeAndEveryReading) {
  RecordingSink sink;
  scope.get().set_trace(&sink);
  sim::World w(scope.get(), open_room());
  w.set_traction(1, 9);
  run_for(2 * kSecond);
  w.set_traction(1, 0);
  (void)w.rssi();
  // The room and the start pose, then a pose for each of the two commands, then the reading.
  ASSERT_EQ(sink.records.size(), 5u);
  EXPECT_EQ(sink.records[0].ev, "world");
  EXPECT_EQ(sink.records[0].fields, "\"walls\":[],\"access_points\":[{\"name\":\"ap\",\"x\":0.000,\"y\":0.000,\"tx_power_dbm\":-30.0}]");
  EXPECT_EQ(sink.records[1].ev, "pose");
  EXPECT_EQ(sink.records[2].ev, "pose");
  EXPECT_EQ(sink.records[3].ev, "pose");
  EXPECT_EQ(sink.records[3].t, 2 * kSecond);
  EXPECT_NE(sink.records[3].fields.find("\"x\":1.000,\"y\":0.000"), std::string::npos) << sink.records[3].fields;
  EXPECT_EQ(sink.records[4].ev, "rssi");
  EXPECT_NE(sink.records[4].fields.find("\"dbm\":-30"), std::string::npos) << sink.records[4].fields;
  scope.get().set_trace(nullptr);
}

// The default room is the one rover-sim uses without --world: the search has something
// to find. A step is the 2 s that one forward command keeps traction on.
TEST_F(WorldTest, TheDefaultRoomStartsInPoorCoverageWithGoodCoverageAFewStepsAhead) {
  const sim::Room room = sim::default_room();
  const sim::World w(scope.get(), room);
  const double step = room.robot.speed_mps * 2.0;
  const double limit = -50;
  const sim::Point start = room.robot.start;
  auto ahead = [&](int steps) { return w.mean_rssi_at({start.x + steps * step, start.y}); };
  EXPECT_LE(ahead(0), limit - 3);  // poor even with noise at start
  EXPECT_LE(ahead(1), limit);
  EXPECT_GT(ahead(3), limit + 2);
  EXPECT_EQ(w.walls_crossed({start.x + 3 * step, start.y}, room.access_points[0].at), 0);
  EXPECT_FALSE(std::isnan(ahead(2)));
}

// Long drives, looked at seldom: the walk along the path ends at the world's edge, and a
// circle that meets nothing is walked once, however long the robot keeps turning.
TEST_F(WorldTest, TheEdgeOfTheWorldStopsTheRobotAndAnEmptyCircleIsWalkedOnce) {
  sim::Room room = open_room();
  room.robot.speed_mps = 10;
  room.robot.start = {990, 0};
  sim::World straight(scope.get(), room);
  straight.set_traction(1, 9);
  run_for(3600 * kSecond);
  EXPECT_TRUE(straight.blocked());
  EXPECT_NEAR(straight.pose().x, sim::kWorldExtentM, 0.011) << "stopped at the edge";

  room.robot.start = {0, 0};
  sim::World circling(scope.get(), room);
  circling.set_steer(sim::Steer::Left);
  circling.set_traction(1, 9);
  run_for(7 * 24 * 3600 * kSecond);  // a week of turning: six million metres of arc
  const sim::Pose p = circling.pose();
  EXPECT_FALSE(circling.blocked());
  const double radius = room.robot.wheelbase_m / std::tan(room.robot.steer_deg * std::numbers::pi / 180);
  EXPECT_NEAR(std::hypot(p.x, p.y - radius), radius, 1e-6) << "still on its circle";
}

}  // namespace

// Scripted readings (--rssi) reach the trace, and so the live page, at the robot's pose,
// and a placed robot reads from its new position.
TEST_F(WorldTest, ScriptedReadingsAreTracedAtTheRobotsPoseLikeTheWorldsOwn) {
  RecordingSink sink;
  scope.get().set_trace(&sink);
  sim::World w(scope.get(), open_room());
  sim::ScriptedWorldRssi scripted(w, {-62, -48});
  w.set_traction(1, 9);
  run_for(2 * kSecond);
  EXPECT_EQ(scripted.read_rssi_dbm(), -62);
  w.place({4, -1}, 90);
  EXPECT_EQ(scripted.read_rssi_dbm(), -48);
  std::vector<std::string> rssi;
  for (const auto& r : sink.records)
    if (r.ev == "rssi") rssi.push_back(r.fields);
  ASSERT_EQ(rssi.size(), 2u);
  EXPECT_EQ(rssi[0], "\"x\":1.000,\"y\":0.000,\"dbm\":-62");
  EXPECT_EQ(rssi[1], "\"x\":4.000,\"y\":-1.000,\"dbm\":-48");
  EXPECT_NEAR(w.pose().heading, std::numbers::pi / 2, 1e-9);
}
