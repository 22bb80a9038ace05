// Reads a room from its JSON description (docs/WORLD.md). Every mistake in the file is
// reported with the place it was found, so that rover-sim can name it and stop.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/world/world.h"

namespace sim {

// The bounds of every number in a room file (docs/WORLD.md): lengths within a kilometre,
// the rest within what a small robot and a Wi-Fi link can physically be.
struct WorldBounds {
  static constexpr double kExtentM = kWorldExtentM;    // |x| and |y| of every point
  static constexpr double kMaxSizeM = 1000;            // wheelbase and radius
  static constexpr double kMaxSpeedMps = 10;
  static constexpr double kMaxClockErrorPercent = 10;  // a device's crystal, either way
  static constexpr double kMaxHeadingDeg = 360;        // either way
  static constexpr double kMinTxPowerDbm = -120;       // at the 1 m reference distance
  static constexpr double kMaxTxPowerDbm = 30;
  static constexpr double kMaxPathLossExponent = 10;
  static constexpr double kMaxWallLossDb = 100;
  static constexpr double kMaxNoiseSigmaDb = 30;
  static constexpr std::size_t kMaxWalls = 1000;
  static constexpr std::size_t kMaxAccessPoints = 100;
  static constexpr std::size_t kMaxNameBytes = 64;
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;  // a thousand walls fit many times
};

class WorldFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Both throw WorldFileError naming the mistake.
Room parse_room(std::string_view json_text);
Room load_room(const std::string& path);

// The same for code built without exceptions: false with the message in *error.
bool load_room(const std::string& path, Room& room, std::string* error);

}  // namespace sim
