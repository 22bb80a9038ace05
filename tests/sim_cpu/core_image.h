// Small images for the core's tests, written as Thumb halfwords: a vector table with the
// stack top and the entry, the code at 0x100, and every other vector on a `b .` at 0xF0.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sim/cpu/firmware_image.h"

namespace core_test {

inline constexpr std::uint32_t kCode = 0x100;
inline constexpr std::uint32_t kStop = 0xF0;  // the handlers' endless loop
inline constexpr std::uint16_t kBranchToSelf = 0xE7FE;

inline void put32(std::vector<std::uint8_t>& f, std::uint32_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `code` at kCode, `data` words after it (for literal loads and parameter blocks).
inline sim::cpu::FirmwareImage image_of(std::initializer_list<std::uint16_t> code,
                                        std::initializer_list<std::uint32_t> data = {},
                                        std::uint32_t data_at = 0x200) {
  std::vector<std::uint8_t> f(0x400, 0xFF);
  put32(f, 0, sim::cpu::kSramBase + sim::cpu::kSramSize);
  put32(f, 4, kCode | 1);
  for (std::uint32_t v = 2; v < 16; ++v) put32(f, 4 * v, kStop | 1);
  for (std::uint32_t v = 16; v < 51; ++v) put32(f, 4 * v, kStop | 1);
  put32(f, 28, 0);
  std::uint32_t sum = 0;
  for (std::uint32_t v = 0; v < 7; ++v) sum += static_cast<std::uint32_t>(f[4 * v] | f[4 * v + 1] << 8 | f[4 * v + 2] << 16 | f[4 * v + 3] << 24);
  put32(f, 28, 0u - sum);
  f[kStop] = kBranchToSelf & 0xFF;
  f[kStop + 1] = kBranchToSelf >> 8;
  std::uint32_t at = kCode;
  for (std::uint16_t h : code) {
    f[at] = static_cast<std::uint8_t>(h);
    f[at + 1] = static_cast<std::uint8_t>(h >> 8);
    at += 2;
  }
  at = data_at;
  for (std::uint32_t w : data) {
    put32(f, at, w);
    at += 4;
  }
  return sim::cpu::FirmwareImage::from_flash(std::move(f), {});
}

}  // namespace core_test
