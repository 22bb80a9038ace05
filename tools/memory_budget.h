// Flash and RAM use of a linked image, from its allocated sections: code, constants and
// the initial values of the data count against flash; data and zero-initialised data
// against RAM, together with the room kept for the main stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"

namespace rover_tools {

struct MemoryRegion {
  std::uint32_t origin = 0;
  std::uint32_t length = 0;
  bool contains(std::uint32_t address) const { return address >= origin && address - origin < length; }
};

struct MemoryUse {
  std::uint32_t flash = 0;  // bytes of flash the image occupies
  std::uint32_t data = 0;   // initialised data in RAM (also in flash, as initial values)
  std::uint32_t bss = 0;    // zero-initialised data in RAM
  std::vector<std::string> unplaced;  // allocated sections in neither region
};

MemoryUse measure(const std::vector<ElfSection>& sections, MemoryRegion flash, MemoryRegion ram);

}  // namespace rover_tools
