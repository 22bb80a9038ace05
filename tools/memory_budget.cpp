/*
 * Sorts each non-empty allocated section into a region by its start address alone, and counts RAM
 * sections with file contents twice, because their initial values take up flash too.
 */
#include "memory_budget.h"

namespace rover_tools {

MemoryUse measure(const std::vector<ElfSection>& sections, MemoryRegion flash, MemoryRegion ram) {
  MemoryUse use;
  for (const auto& s : sections) {
    if (!s.allocated() || s.size == 0) continue;
    if (flash.contains(s.address)) {
      use.flash += s.size;
    } else if (ram.contains(s.address)) {
      if (s.occupies_file()) {
        use.data += s.size;
        use.flash += s.size;
      } else {
        use.bss += s.size;
      }
    } else {
      use.unplaced.push_back(s.name);
    }
  }
  return use;
}

}  // namespace rover_tools
