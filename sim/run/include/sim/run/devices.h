// What rover-sim wires to the board besides the console: the devices on ports 0 and 1,
// the pins and the world. Each device is built and attached in attach_devices(), from
// the run's settings, one block per device.
#pragma once

#include <memory>
#include <vector>

#include "sim/run/settings.h"
#include "sim/chip/board.h"

namespace sim {
class MotorBoard;
class World;
class RssiSwitch;
namespace wifly {
class WiflyModule;
}
}  // namespace sim

namespace rover_sim {

// Owns the devices for the whole run (they outlive every event that reaches them).
struct Devices {
  std::vector<std::shared_ptr<void>> owned;
  // The ones that a run may change as it goes (faults, board replies).
  sim::wifly::WiflyModule* wifly = nullptr;
  sim::MotorBoard* motor_board = nullptr;
  // The room and the module's RSSI, for a scenario's steps that move the robot or set a reading.
  sim::World* world = nullptr;
  sim::RssiSwitch* rssi = nullptr;

  template <typename T, typename... Args>
  T& make(Args&&... args) {
    auto device = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *device;
    owned.push_back(std::move(device));
    return ref;
  }
};

void attach_devices(sim::Board& board, const RoverSimSettings& settings, Devices& devices);

}  // namespace rover_sim
