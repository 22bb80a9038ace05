// Cortex-M3 cycle counts of straight-line code, from the processor's instruction timing:
// 1 cycle for data processing, 2 for a single load or store (1 when it follows another
// load or store, whose address phase it overlaps), 1 + N for LDM/STM/PUSH/POP of N
// registers, 3 for LDRD/STRD, 1 for MUL, 2 for MLA/MLS, 4 for the long multiplies, 7 for
// a divide (2 to 12 on the chip, by the operands' leading zeros), 2 + 2 for TBB/TBH and
// 1 + 2 for ISB/DSB/DMB. A branch costs 1 here; the 2-cycle pipeline refill of a taken
// one is added by the core when the next block does not follow on.
#pragma once

#include <cstdint>
#include <span>

namespace sim::cpu {

inline constexpr std::uint32_t kBranchRefillCycles = 2;

class CycleCosts {
 public:
  CycleCosts();
  ~CycleCosts();
  CycleCosts(const CycleCosts&) = delete;
  CycleCosts& operator=(const CycleCosts&) = delete;

  // Cycles of the Thumb code `code` (one translated block, starting at `address`), every
  // branch counted as not taken.
  std::uint32_t block_cycles(std::span<const std::uint8_t> code, std::uint32_t address) const;

 private:
  std::size_t handle_ = 0;
};

}  // namespace sim::cpu
