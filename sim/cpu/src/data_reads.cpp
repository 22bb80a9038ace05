/*
 * Decodes one Thumb instruction from its bytes and describes the data it reads from memory: a
 * fixed address, or a base register with an offset or a shifted index, plus the number of
 * accesses. data_read_of picks the width from the first halfword and passes the instruction to the
 * 16-bit or the 32-bit decoder, which hands single loads to a decoder of their own. No register is
 * read here, so a based result still needs the register values to become an address. An encoding
 * that is not matched as a load, a store for instance, gives a default DataRead.
 */
#include "sim/cpu/data_reads.h"

namespace sim::cpu {
namespace {

constexpr std::uint8_t kSp = 13;

DataRead fixed(std::uint32_t address, std::uint8_t accesses) {
  DataRead r;
  r.kind = DataRead::Kind::Fixed;
  r.address = address;
  r.accesses = accesses;
  return r;
}

// An index of -1 means there is no index register; shift is the left shift of the index.
DataRead based(unsigned base, std::int32_t offset, std::uint8_t accesses, int index = -1, unsigned shift = 0) {
  DataRead r;
  r.kind = DataRead::Kind::Based;
  r.base = static_cast<std::uint8_t>(base);
  r.offset = offset;
  r.accesses = accesses;
  r.index = static_cast<std::int8_t>(index);
  r.shift = static_cast<std::uint8_t>(shift);
  return r;
}

// Align(PC, 4) of the instruction at `address`, as literal addressing takes it.
std::uint32_t literal_base(std::uint32_t address) { return (address + 4) & ~3u; }

std::uint8_t registers_in(std::uint32_t list) { return static_cast<std::uint8_t>(__builtin_popcount(list)); }

DataRead sixteen_bit(std::uint32_t hw, std::uint32_t address) {
  const unsigned rn = (hw >> 3) & 7u, rm = (hw >> 6) & 7u;
  // 0x4902 at 0x102 reads at ((0x102 + 4) & ~3) + 2 * 4 = 0x10C.
  if ((hw & 0xF800u) == 0x4800u) return fixed(literal_base(address) + (hw & 0xFFu) * 4, 1);  // LDR literal
  switch (hw & 0xFE00u) {
    case 0x5800u: case 0x5A00u: case 0x5C00u: case 0x5600u: case 0x5E00u:  // LDR, LDRH, LDRB, LDRSB, LDRSH (register)
      return based(rn, 0, 1, static_cast<int>(rm));
    case 0xBC00u:  // POP
      // Bit 8 of the encoding stands for the PC and is counted with the eight low registers:
      // 0xBD10, POP {r4, pc}, makes 2 accesses.
      return based(kSp, 0, registers_in((hw & 0xFFu) | ((hw >> 8) & 1u) << 8));
    default:
      break;
  }
  // The field counts in units of the access size: 3 means offset 12 for a word, 6 for a halfword,
  // 3 for a byte.
  const std::uint32_t imm5 = (hw >> 6) & 0x1Fu;
  switch (hw & 0xF800u) {
    case 0x6800u: return based(rn, static_cast<std::int32_t>(imm5 * 4), 1);  // LDR (immediate)
    case 0x7800u: return based(rn, static_cast<std::int32_t>(imm5), 1);      // LDRB
    case 0x8800u: return based(rn, static_cast<std::int32_t>(imm5 * 2), 1);  // LDRH
    case 0x9800u: return based(kSp, static_cast<std::int32_t>((hw & 0xFFu) * 4), 1);  // LDR sp-relative
    case 0xC800u: return based((hw >> 8) & 7u, 0, registers_in(hw & 0xFFu));     // LDM
    default: return {};
  }
}

// LDR, LDRB, LDRH, LDRSB, LDRSH and their unprivileged forms: 1111 100S xSSL Rn with L = 1.
DataRead single_load(std::uint32_t hw1, std::uint32_t hw2, std::uint32_t address) {
  const unsigned size = (hw1 >> 5) & 3u, rn = hw1 & 0xFu, rt = hw2 >> 12;
  const bool is_signed = (hw1 & 0x100u) != 0;
  // Size is 0 for a byte, 1 for a halfword and 2 for a word; a word has nothing to sign-extend.
  if (size == 3 || (is_signed && size == 2)) return {};  // undefined
  // A word load with Rt = 15 is a real load into the PC, so it must not count as a hint.
  const bool hint = rt == 15 && size != 2;                // PLD, PLI, the unallocated hints
  const std::uint32_t imm12 = hw2 & 0xFFFu;
  if (rn == 15) {
    if (hint) return {};
    const std::uint32_t base = literal_base(address);
    return fixed((hw1 & 0x80u) != 0 ? base + imm12 : base - imm12, 1);
  }
  // Bit 7 selects the 12-bit offset, which can be added but not subtracted.
  if ((hw1 & 0x80u) != 0) return hint ? DataRead{} : based(rn, static_cast<std::int32_t>(imm12), 1);
  if ((hw2 & 0x800u) != 0) {  // 1 P U W imm8
    const bool p = (hw2 & 0x400u) != 0, u = (hw2 & 0x200u) != 0;
    const auto imm8 = static_cast<std::int32_t>(hw2 & 0xFFu);
    if (hint) return {};
    // Without P the access is post-indexed and uses the base unchanged. [r1, #-4] has hw2 = 0x0C04
    // for r0: P set, U clear, offset -4.
    return based(rn, p ? (u ? imm8 : -imm8) : 0, 1);
  }
  if ((hw2 & 0xFC0u) == 0) return hint ? DataRead{} : based(rn, 0, 1, static_cast<int>(hw2 & 0xFu), (hw2 >> 4) & 3u);
  return {};  // undefined
}

DataRead thirty_two_bit(std::uint32_t hw1, std::uint32_t hw2, std::uint32_t address) {
  if ((hw1 & 0xFE10u) == 0xF810u) return single_load(hw1, hw2, address);
  const unsigned rn = hw1 & 0xFu;
  // The mask drops bit 13, as SP cannot be in the list.
  if ((hw1 & 0xFFD0u) == 0xE890u) return based(rn, 0, registers_in(hw2 & 0xDFFFu));  // LDM.W, POP.W
  if ((hw1 & 0xFFD0u) == 0xE910u) {                                                   // LDMDB
    const std::uint8_t n = registers_in(hw2 & 0xDFFFu);
    // The reads end just below the base, so the offset points at the lowest word: -12 for three
    // registers.
    return based(rn, -4 * n, n);
  }
  if ((hw1 & 0xFFF0u) == 0xE850u) return based(rn, static_cast<std::int32_t>((hw2 & 0xFFu) * 4), 1);  // LDREX
  if ((hw1 & 0xFFF0u) == 0xE8D0u) {
    switch ((hw2 >> 4) & 0xFu) {
      case 0: return based(rn, 0, 1, static_cast<int>(hw2 & 0xFu), 0);  // TBB [Rn, Rm]
      case 1: return based(rn, 0, 1, static_cast<int>(hw2 & 0xFu), 1);  // TBH [Rn, Rm, LSL #1]
      case 4: case 5: return based(rn, 0, 1);                            // LDREXB, LDREXH
      default: return {};
    }
  }
  // LDRD: 1110 100P U1W1 Rn, P or W set (neither: the exclusives above).
  if ((hw1 & 0xFE50u) == 0xE850u && (hw1 & 0x120u) != 0) {
    // As in single_load, a post-indexed form reads at the plain base. The two accesses are the two
    // words of the pair.
    const bool p = (hw1 & 0x100u) != 0, u = (hw1 & 0x80u) != 0;
    const auto imm = static_cast<std::int32_t>((hw2 & 0xFFu) * 4);
    if (rn == 15) {
      const std::uint32_t base = literal_base(address);
      return fixed(u ? base + static_cast<std::uint32_t>(imm) : base - static_cast<std::uint32_t>(imm), 2);
    }
    return based(rn, p ? (u ? imm : -imm) : 0, 2);
  }
  return {};
}

}  // namespace

DataRead data_read_of(std::span<const std::uint8_t> code, std::uint32_t address) {
  // Code too short for the instruction gives the default result instead of a read past the span.
  if (code.size() < 2) return {};
  const std::uint32_t hw1 = code[0] | static_cast<std::uint32_t>(code[1]) << 8;
  // Top bits 111 start a 32-bit instruction unless bits 12 and 11 are both 0, which is the 16-bit
  // branch B.
  if ((hw1 & 0xE000u) == 0xE000u && (hw1 & 0x1800u) != 0) {
    if (code.size() < 4) return {};
    return thirty_two_bit(hw1, code[2] | static_cast<std::uint32_t>(code[3]) << 8, address);
  }
  return sixteen_bit(hw1, address);
}

}  // namespace sim::cpu
