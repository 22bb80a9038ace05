// Flash and RAM use from the sections of a linked image.
#include "memory_budget.h"

#include <gtest/gtest.h>

namespace {

using rover_tools::ElfSection;

constexpr std::uint32_t kProgBits = 1;
constexpr std::uint32_t kNoBits = ElfSection::kTypeNoBits;
constexpr std::uint32_t kAlloc = ElfSection::kFlagAlloc;

// Flash is expected to be 5000 + 8 + 120 = 5128 bytes: .data runs from RAM, but its initial values
// are stored in flash too, while .bss has no bytes in the image.
TEST(MemoryBudget, DataCountsInBothFlashAndRamBssOnlyInRam) {
  const std::vector<ElfSection> sections = {
      {".text", kProgBits, kAlloc | 0x4, 0x00000000, 0x100, 5000},
      {".ARM.exidx", kProgBits, kAlloc, 0x00001388, 0x1500, 8},
      {".data", kProgBits, kAlloc | 0x1, 0x10000000, 0x2000, 120},
      {".data_RAM2", kProgBits, kAlloc | 0x1, 0x2007C000, 0x2078, 0},  // empty: ignored
      {".bss", kNoBits, kAlloc | 0x1, 0x10000078, 0x2078, 12000},
      {".debug_info", kProgBits, 0, 0, 0x3000, 90000},  // not allocated
  };
  // Each region is a start and a size, so RAM here ends at 0x10008000.
  const auto use = rover_tools::measure(sections, {0, 512 * 1024}, {0x10000000, 32 * 1024});
  EXPECT_EQ(use.flash, 5000u + 8 + 120);
  EXPECT_EQ(use.data, 120u);
  EXPECT_EQ(use.bss, 12000u);
  EXPECT_TRUE(use.unplaced.empty());
}

// 0x2007C000 lies past the end of both flash (0x80000) and RAM. The empty .data_RAM2 above has the
// same address but is not reported.
TEST(MemoryBudget, SectionsOutsideBothRegionsAreNamed) {
  const std::vector<ElfSection> sections = {{".ahb", kNoBits, kAlloc, 0x2007C000, 0, 64}};
  const auto use = rover_tools::measure(sections, {0, 512 * 1024}, {0x10000000, 32 * 1024});
  ASSERT_EQ(use.unplaced.size(), 1u);
  EXPECT_EQ(use.unplaced[0], ".ahb");
}

}  // namespace
