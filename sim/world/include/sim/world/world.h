// The robot's surroundings: a room of wall segments, its access points, and the robot's
// pose, integrated lazily over virtual time from the motor board's commands. The signal
// strength at the robot comes from a log-distance path-loss model with a loss per wall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

// The world ends a kilometre from the origin on either axis: a room file keeps every
// point within it, and a robot that reaches the edge stops there as at a wall.
inline constexpr double kWorldExtentM = 1000;

struct Point {
  double x = 0;
  double y = 0;
};

struct Wall {
  Point a;
  Point b;
};

struct AccessPoint {
  std::string name;
  Point at;
  double tx_power_dbm = -35;  // received power at the 1 m reference distance
};

struct RobotConfig {
  Point start;
  double heading_deg = 0;   // 0 along +x, counter-clockwise positive
  double speed_mps = 0.5;   // traction at speed 9
  double wheelbase_m = 0.3;
  double steer_deg = 20;    // steering angle while the steering motor runs
  double radius_m = 0.15;   // the robot stops this close to a wall
};

struct Room {
  std::vector<Wall> walls;
  std::vector<AccessPoint> access_points;
  double path_loss_exponent = 3.0;
  double wall_loss_db = 6.0;
  double noise_sigma_db = 1.0;
  RobotConfig robot;
  // Each serial device's crystal off its nominal rate, in percent (the world file's
  // "devices" object).
  struct DeviceClocks {
    double wifly = 0;
    double motor_board = 0;
    double console = 0;
  } clock_error_percent;
};

// A 10 m by 6 m room with one access point; the robot starts where the coverage is poor
// and faces good coverage three forward steps away.
Room default_room();

struct Pose {
  double x = 0;
  double y = 0;
  double heading = 0;  // radians
};

enum class Steer { Straight, Right, Left };

// Lives as long as its machine runs: it schedules one event of its own at the start.
class World {
 public:
  World(Machine& m, Room room);

  // Traction: +1 forward, -1 back, 0 stopped; speed 0..9 scales the robot's speed.
  void set_traction(int direction, int speed);
  void set_steer(Steer steer);

  Pose pose();          // integrated up to now
  bool blocked();       // a wall or the world's edge stopped the current motion
  // One reading at the robot's position: the path-loss mean plus seeded noise, rounded.
  int rssi();
  // A reading that came from elsewhere (a script) taken at the robot's position: traced
  // like the world's own, so that viewers place it on the map.
  void record_rssi(int dbm);
  // Puts the robot at p facing heading_deg, its motion unchanged (a scenario's step).
  void place(Point p, double heading_deg);
  // The noise-free level at a point: the best access point's received power.
  double mean_rssi_at(Point p) const;
  int walls_crossed(Point a, Point b) const;
  const Room& room() const { return room_; }

 private:
  void advance();
  void begin_segment();
  Pose pose_after(double travelled) const;
  bool collides(Point p) const;
  // What stops the robot at p: "wall", "edge" (of the world), or nullptr.
  const char* stopped_by(Point p) const;
  void trace_pose(const char* why);
  void trace_room();
  static void on_start(void* self, std::uint64_t);
  void announce();
  double gaussian();

  Machine& m_;
  Room room_;
  int traction_ = 0;
  int speed_ = 0;
  Steer steer_ = Steer::Straight;
  // The current motion segment: constant traction and steering since segment_t_.
  Pose segment_start_;
  Nanos segment_t_ = 0;
  // Grid points along the segment already checked against the walls and the world's edge;
  // a whole circle checked without meeting either means the rest of the segment never will.
  std::uint64_t checked_steps_ = 0;
  bool circle_clear_ = false;
  bool blocked_ = false;
  bool announced_ = false;
  Pose pose_;
};

}  // namespace sim
