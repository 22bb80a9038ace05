// The LPC17xx boot loader starts an image only if the 32-bit sum of the first eight
// vector-table entries is zero; entry 7 holds the value that makes it so.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

namespace rover_tools {

inline constexpr std::size_t kChecksummedEntries = 8;
inline constexpr std::size_t kChecksumEntry = 7;

inline std::uint32_t entry(std::span<const std::uint8_t> image, std::size_t index) {
  const std::size_t at = index * 4;
  return static_cast<std::uint32_t>(image[at]) | (static_cast<std::uint32_t>(image[at + 1]) << 8) |
         (static_cast<std::uint32_t>(image[at + 2]) << 16) | (static_cast<std::uint32_t>(image[at + 3]) << 24);
}

// The wrapping sum of entries 0 to 7.
inline std::uint32_t vector_sum(std::span<const std::uint8_t> image) {
  if (image.size() < kChecksummedEntries * 4) throw std::runtime_error("image shorter than its vector table");
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kChecksummedEntries; ++i) sum += entry(image, i);
  return sum;
}

// Writes into entry 7 the two's complement of the sum of entries 0 to 6.
inline void write_boot_checksum(std::span<std::uint8_t> image) {
  if (image.size() < kChecksummedEntries * 4) throw std::runtime_error("image shorter than its vector table");
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kChecksumEntry; ++i) sum += entry(image, i);
  const std::uint32_t value = 0U - sum;
  for (std::size_t b = 0; b < 4; ++b) image[kChecksumEntry * 4 + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

}  // namespace rover_tools
