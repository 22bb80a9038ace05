#include "devices.h"

namespace rover_sim {

void attach_devices(sim::Board& board, const RoverSimSettings& settings, Devices& devices) {
  // Each device: devices.make<Model>(...), then board.attach(port, model) or
  // board.attach_pin(port, pin, model).
  (void)board;
  (void)settings;
  (void)devices;
}

}  // namespace rover_sim
