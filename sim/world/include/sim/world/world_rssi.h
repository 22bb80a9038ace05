// The world as the Wi-Fi module model's signal source: every "show rssi" the module
// answers is one reading at the robot's pose of that moment.
#pragma once

#include <utility>
#include <vector>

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

// Scripted readings (--rssi) in place of the world's, each one traced at the robot's pose
// as the world's own would be, so that the live page's map and chart show them.
class ScriptedWorldRssi final : public wifly::RssiSource {
 public:
  ScriptedWorldRssi(World& world, std::vector<int> readings) : world_(world), script_(std::move(readings)) {}
  int read_rssi_dbm() override {
    const int dbm = script_.read_rssi_dbm();
    world_.record_rssi(dbm);
    return dbm;
  }

 private:
  World& world_;
  wifly::ScriptedRssi script_;
};

// The module's source as a run may change it as it goes: the given source until a reading
// is held, then that reading, traced at the robot's pose (a scenario's step).
class RssiSwitch final : public wifly::RssiSource {
 public:
  RssiSwitch(World& world, wifly::RssiSource& normal) : world_(world), normal_(normal) {}
  void hold(int dbm) {
    held_ = dbm;
    holding_ = true;
  }
  void release() { holding_ = false; }  // the given source again
  int read_rssi_dbm() override {
    if (!holding_) return normal_.read_rssi_dbm();
    world_.record_rssi(held_);
    return held_;
  }

 private:
  World& world_;
  wifly::RssiSource& normal_;
  int held_ = 0;
  bool holding_ = false;
};

}  // namespace sim
