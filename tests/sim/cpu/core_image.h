// Small images for the core's tests, assembled here from Thumb halfwords: the vector table
// (stack top, the entry at kCode, every other vector on the `b .` at kStop), the code, and
// literal words after it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/cpu/firmware_image.h"

namespace core_test {

inline constexpr std::uint32_t kCode = 0x100;
inline constexpr std::uint32_t kStop = 0xF0;     // every handler: an endless loop
inline constexpr std::uint32_t kLiterals = 0x300;

class Program {
 public:
  // Appends one instruction and returns its address.
  std::uint32_t op(std::uint16_t halfword) {
    code_.push_back(halfword);
    return kCode + 2 * static_cast<std::uint32_t>(code_.size() - 1);
  }
  // ldr rd, =value (from the literal words).
  std::uint32_t load(int rd, std::uint32_t value) {
    literals_.push_back(value);
    const std::uint32_t literal = kLiterals + 4 * static_cast<std::uint32_t>(literals_.size() - 1);
    const std::uint32_t at = kCode + 2 * static_cast<std::uint32_t>(code_.size());
    const std::uint32_t base = (at + 4) & ~3u;
    return op(static_cast<std::uint16_t>(0x4800 | (rd << 8) | ((literal - base) / 4)));
  }
  // The address the next literal gets (for blocks that point at data placed after them).
  std::uint32_t next_literal() const { return kLiterals + 4 * static_cast<std::uint32_t>(literals_.size()); }
  void word(std::uint32_t value) { literals_.push_back(value); }

  sim::cpu::FirmwareImage image() const {
    std::vector<std::uint8_t> f(0x800, 0xFF);
    auto put32 = [&f](std::uint32_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, sim::cpu::kSramBase + sim::cpu::kSramSize);
    put32(4, kCode | 1);
    for (std::uint32_t v = 2; v < 51; ++v) put32(4 * v, kStop | 1);
    std::uint32_t sum = 0;
    for (std::uint32_t v = 0; v < 7; ++v)
      sum += static_cast<std::uint32_t>(f[4 * v] | f[4 * v + 1] << 8 | f[4 * v + 2] << 16 | f[4 * v + 3] << 24);
    put32(28, 0u - sum);
    f[kStop] = 0xFE;  // b .
    f[kStop + 1] = 0xE7;
    for (std::size_t i = 0; i < code_.size(); ++i) {
      f[kCode + 2 * i] = static_cast<std::uint8_t>(code_[i]);
      f[kCode + 2 * i + 1] = static_cast<std::uint8_t>(code_[i] >> 8);
    }
    for (std::size_t i = 0; i < literals_.size(); ++i) put32(kLiterals + 4 * static_cast<std::uint32_t>(i), literals_[i]);
    return sim::cpu::FirmwareImage::from_flash(std::move(f), {});
  }

 private:
  std::vector<std::uint16_t> code_;
  std::vector<std::uint32_t> literals_;
};

// Encodings used by the tests.
inline constexpr std::uint16_t kLdrR1FromR0 = 0x6801;  // ldr r1, [r0]
inline constexpr std::uint16_t kStrR1ToR0 = 0x6001;    // str r1, [r0]
inline constexpr std::uint16_t kBkptSemihost = 0xBEAB; // bkpt 0xab
inline constexpr std::uint16_t kUdf = 0xDE00;          // udf #0
inline constexpr std::uint16_t kBranchToSelf = 0xE7FE; // b .
inline constexpr std::uint16_t kMovR1R2 = 0x4611;      // mov r1, r2
inline std::uint16_t movs(int rd, int value) { return static_cast<std::uint16_t>(0x2000 | (rd << 8) | value); }
// str rt, [rn, #4 * index]
inline std::uint16_t str_word(int rt, int rn, int index) {
  return static_cast<std::uint16_t>(0x6000 | (index << 6) | (rn << 3) | rt);
}

}  // namespace core_test
