// Which memory a Thumb instruction reads as data, decoded once from its code (ARMv7-M
// A5.3.5 to A5.3.10, A6.2): the core charges the flash accelerator's data buffer for it
// instead of asking the library to call back on every load.
// - A PC-relative literal load reads an address known from its code alone.
// - Any other load (LDR family, LDRD, LDREX, LDM, POP, TBB, TBH) reads at a base register
//   plus an offset or an index register; the address is known only when it runs.
// PLD, PLI and the unallocated memory hints read nothing.
#pragma once

#include <cstdint>
#include <span>

namespace sim::cpu {

struct DataRead {
  enum class Kind : std::uint8_t { None, Fixed, Based };
  Kind kind = Kind::None;
  std::uint8_t accesses = 0;  // how many reads the library makes: words 4 bytes apart, ascending
  std::uint8_t base = 0;      // Based: r0..r14, 15 for the instruction's address + 4
  std::int8_t index = -1;     // Based: r0..r14 or -1 for none
  std::uint8_t shift = 0;     // Based: the index register shifted left by this
  std::uint32_t address = 0;  // Fixed: the first address read
  std::int32_t offset = 0;    // Based: added to the base (0 for post-indexed forms)

  // The first address read, given the base and index registers' values.
  std::uint32_t first(std::uint32_t base_value, std::uint32_t index_value) const {
    return base_value + static_cast<std::uint32_t>(offset) + (index >= 0 ? index_value << shift : 0u);
  }
};

// `code` holds the instruction at `address` (2 or 4 bytes: a 16-bit one may have fewer after it).
DataRead data_read_of(std::span<const std::uint8_t> code, std::uint32_t address);

}  // namespace sim::cpu
