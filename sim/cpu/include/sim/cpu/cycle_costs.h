// Cortex-M3 cycle counts of straight-line code, from the processor's instruction timing
// (TRM r2p1, 3.3): 1 cycle for data processing; a single load 2, 1 when it follows a load
// whose destination it does not address through; a store with an immediate offset 1 (its
// data phase overlaps the next instruction), with a register offset as a load; nothing
// overlaps a store; a load or store addressed through the result of the data-processing
// instruction just before stalls 1 more; a load to the PC 3 (+ the refill: 5); 1 + N for
// LDM/STM/PUSH/POP of N registers, 3 for LDRD/STRD, 1 for MUL, 2 for MLA/MLS, 4 for the
// long multiplies (3 to 7 on the chip, by the operands), 7 for a divide (2 to 12, by the
// operands), 4 for TBB/TBH (+ the refill: 6) and 3 for ISB/DSB/DMB. A branch costs 1 here;
// the 2-cycle pipeline refill of a taken one is added by the core when the next block does
// not follow on.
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
