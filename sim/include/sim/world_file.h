// Reads a room from its JSON description (docs/WORLD.md). Every mistake in the file is
// reported with the place it was found, so that rover-sim can name it and stop.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/world.h"

namespace sim {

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
