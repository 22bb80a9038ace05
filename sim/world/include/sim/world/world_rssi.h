// The world as the Wi-Fi module model's signal source: every "show rssi" the module
// answers is one reading at the robot's pose of that moment.
#pragma once

#include "sim/wifly/rssi_source.h"
#include "sim/world/world.h"

namespace sim {

class WorldRssi final : public wifly::RssiSource {
 public:
  explicit WorldRssi(World& world) : world_(world) {}
  int read_rssi_dbm() override { return world_.rssi(); }

 private:
  World& world_;
};

}  // namespace sim
