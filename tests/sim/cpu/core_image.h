// Small images for the core's tests, assembled here from Thumb halfwords: the vector table
// (stack top, the entry at kCode, every other vector on the `b .` at kStop unless set), the
// code, and literal words after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/cpu/firmware_image.h"

namespace core_test {

inline constexpr std::uint32_t kCode = 0x100;
inline constexpr std::uint32_t kStop = 0xF0;     // every handler: an endless loop
inline constexpr std::uint32_t kLiterals = 0x300;

class Program {
 public:
  // Appends one instruction at the cursor and returns its address.
  std::uint32_t op(std::uint16_t halfword) {
    code_[cursor_] = halfword;
    cursor_ += 2;
    return cursor_ - 2;
  }
  // Moves the cursor: the next instructions go there (handlers, long runs past the literals).
  void org(std::uint32_t address) { cursor_ = address; }
  std::uint32_t here() const { return cursor_; }
  // ldr rd, =value (from the literal words).
  std::uint32_t load(int rd, std::uint32_t value) {
    literals_.push_back(value);
    const std::uint32_t literal = kLiterals + 4 * static_cast<std::uint32_t>(literals_.size() - 1);
    const std::uint32_t base = (cursor_ + 4) & ~3u;
    return op(static_cast<std::uint16_t>(0x4800u | (static_cast<std::uint32_t>(rd) << 8) | ((literal - base) / 4)));
  }
  // b target (T2, within 2 KB).
  std::uint32_t branch(std::uint32_t target) {
    const std::uint32_t offset = (target - (cursor_ + 4)) / 2;
    return op(static_cast<std::uint16_t>(0xE000 | (offset & 0x7FF)));
  }
  // The handler of exception `n` (its vector entry).
  void vector(int n, std::uint32_t handler) { vectors_[n] = handler; }
  // The address the next literal gets (for blocks that point at data placed after them).
  std::uint32_t next_literal() const { return kLiterals + 4 * static_cast<std::uint32_t>(literals_.size()); }
  void word(std::uint32_t value) { literals_.push_back(value); }

  sim::cpu::FirmwareImage image() const {
    std::uint32_t size = 0x800;
    if (!code_.empty()) size = std::max(size, (code_.rbegin()->first + 0x400) & ~0x3FFu);
    std::vector<std::uint8_t> f(size, 0xFF);
    auto put32 = [&f](std::uint32_t at, std::uint32_t v) {
      for (std::uint32_t i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, sim::cpu::kSramBase + sim::cpu::kSramSize);
    put32(4, kCode | 1);
    for (int v = 2; v < 51; ++v) {
      const auto set = vectors_.find(v);
      put32(4 * static_cast<std::uint32_t>(v), (set == vectors_.end() ? kStop : set->second) | 1);
    }
    std::uint32_t sum = 0;
    for (std::uint32_t v = 0; v < 7; ++v)
      sum += static_cast<std::uint32_t>(f[4 * v] | f[4 * v + 1] << 8 | f[4 * v + 2] << 16 | f[4 * v + 3] << 24);
    put32(28, 0u - sum);
    f[kStop] = 0xFE;  // b .
    f[kStop + 1] = 0xE7;
    for (const auto& [at, halfword] : code_) {
      f[at] = static_cast<std::uint8_t>(halfword);
      f[at + 1] = static_cast<std::uint8_t>(halfword >> 8);
    }
    for (std::size_t i = 0; i < literals_.size(); ++i) put32(kLiterals + 4 * static_cast<std::uint32_t>(i), literals_[i]);
    return sim::cpu::FirmwareImage::from_flash(std::move(f), {});
  }

 private:
  std::map<std::uint32_t, std::uint16_t> code_;
  std::uint32_t cursor_ = kCode;
  std::vector<std::uint32_t> literals_;
  std::map<int, std::uint32_t> vectors_;
};

// Encodings used by the tests.
inline constexpr std::uint16_t kLdrR1FromR0 = 0x6801;  // ldr r1, [r0]
inline constexpr std::uint16_t kStrR1ToR0 = 0x6001;    // str r1, [r0]
inline constexpr std::uint16_t kBkptSemihost = 0xBEAB; // bkpt 0xab
inline constexpr std::uint16_t kUdf = 0xDE00;          // udf #0
inline constexpr std::uint16_t kBranchToSelf = 0xE7FE; // b .
inline constexpr std::uint16_t kMovR1R2 = 0x4611;      // mov r1, r2
inline constexpr std::uint16_t kNop = 0xBF00;          // nop
inline std::uint16_t movs(int rd, int value) { return static_cast<std::uint16_t>(0x2000 | (rd << 8) | value); }
// str rt, [rn, #4 * index]
inline std::uint16_t str_word(int rt, int rn, int index) {
  return static_cast<std::uint16_t>(0x6000 | (index << 6) | (rn << 3) | rt);
}
// ldr rt, [rn, #4 * index]
inline std::uint16_t ldr_word(int rt, int rn, int index) {
  return static_cast<std::uint16_t>(0x6800 | (index << 6) | (rn << 3) | rt);
}
// subs rd, rn, rm
inline std::uint16_t subs(int rd, int rn, int rm) {
  return static_cast<std::uint16_t>(0x1A00 | (rm << 6) | (rn << 3) | rd);
}

// Writes r1's four bytes to the semihosting console (the handle ":tt" opens for writing,
// 2 here), through a block at the start of the SRAM; r0-r3 are used.
inline void emit_r1(Program& p) {
  p.load(2, sim::cpu::kSramBase);
  p.op(str_word(1, 2, 0));
  p.op(movs(3, 2));
  p.op(str_word(3, 2, 1));
  p.op(str_word(2, 2, 2));
  p.op(movs(3, 4));
  p.op(str_word(3, 2, 3));
  p.op(0x1D11);  // adds r1, r2, #4
  p.op(movs(0, 0x05));
  p.op(kBkptSemihost);
}

}  // namespace core_test
