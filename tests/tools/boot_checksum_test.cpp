// The boot checksum that makes the LPC17xx boot loader accept an image.
#include "boot_checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Lays each word out least significant byte first, as a little-endian Cortex-M3 stores it:
// 0x10008000 becomes 00 80 00 10.
std::vector<std::uint8_t> table(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return bytes;
}

TEST(BootChecksum, EntrySevenMakesTheFirstEightSumToZero) {
  struct Case {
    std::initializer_list<std::uint32_t> words;
    std::uint32_t expected_entry7;
  };
  // Entry 7 must be the two's complement of the sum of entries 0 to 6. In the second case it
  // already holds 0x12345678, which must be left out of that sum, so 0 replaces it. In the third,
  // 0xFFFFFFFF twice wraps to 0xFFFFFFFE, and 2 brings that to zero.
  const Case cases[] = {
      {{0x10008000, 0x000000C9, 0x000001A1, 0x000001A1, 0x000001A1, 0x000001A1, 0x000001A1, 0, 0xDEADBEEF},
       0u - (0x10008000u + 0xC9 + 5 * 0x1A1)},
      {{0, 0, 0, 0, 0, 0, 0, 0x12345678}, 0},
      {{0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0}, 2},  // the sum wraps
  };
  for (const auto& c : cases) {
    auto image = table(c.words);
    const auto tail = std::vector<std::uint8_t>(image.begin() + 32, image.end());
    rover_tools::write_boot_checksum(image);
    EXPECT_EQ(rover_tools::entry(image, 7), c.expected_entry7);
    EXPECT_EQ(rover_tools::vector_sum(image), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 32, image.end()), tail) << "only entry 7 changes";
  }
}

TEST(BootChecksum, AnImageShorterThanItsTableIsRefused) {
  // One byte short of the 32 that eight words take.
  std::vector<std::uint8_t> image(31);
  EXPECT_THROW(rover_tools::write_boot_checksum(image), std::runtime_error);
  EXPECT_THROW(rover_tools::vector_sum(image), std::runtime_error);
}

}  // namespace
