// Cortex-M3 cycle counts of straight-line code, from the processor's instruction timing
// (TRM r2p1, 3.3): 1 cycle for data processing; a single load 2, 1 when it follows a load
// whose destination it does not address through; a store with an immediate offset 1 (its
// data phase overlaps the next instruction), with a register offset as a load; nothing
// overlaps a store; a load or store addressed through the result of the data-processing
// instruction just before stalls 1 more; a load to the PC 3 (+ the refill: 5); 1 + N for
// LDM/STM/PUSH/POP of N registers, 3 for LDRD/STRD, 1 for MUL, 2 for MLA/MLS, 4 for TBB/TBH
// (+ the refill: 6) and 3 for ISB/DSB/DMB. A branch costs 1 here; the 2-cycle pipeline
// refill of a taken one is added by the core when the next block does not follow on.
// The long multiplies and the divides take cycles by their operands (operand_cycles): the
// straight-line count holds their least, the core adds the rest as each one runs.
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

  // Whether the instruction at the start of `code` always needs a word-aligned address
  // (LDRD, STRD, LDM, STM, LDREX, STREX: ARMv7-M A3.2, unaligned they fault whatever
  // CCR.UNALIGN_TRP says), and the register and offset that give it.
  // LDREX/STREX (and their byte and halfword forms) meet the exclusive monitor.
  enum class Exclusive : std::uint8_t { None, Load, Store };
  struct WordAccess {
    bool aligned_only = false;
    Exclusive exclusive = Exclusive::None;
    int base_register = 0;  // r0..r12, sp
    std::int32_t offset = 0;
  };
  WordAccess word_access(std::span<const std::uint8_t> code, std::uint32_t address) const;

  // An instruction whose cycles depend on its operands' values (TRM 3.3.1, table 3-1):
  // UMULL/SMULL 3 to 5 and UMLAL 4 to 6, SMLAL one more ("ABS(inputs) < 64K terminates
  // early": a cycle more for each operand of 64K or more); UDIV/SDIV 2 to 12 by early
  // termination on the operands. The TRM gives the divide's bounds only: the model takes 2
  // for a quotient of 0 and 3 to 12 in proportion to the quotient's length in bits.
  enum class OperandTimed : std::uint8_t { None, Umull, Smull, Umlal, Smlal, Udiv, Sdiv };
  struct OperandTiming {
    OperandTimed kind = OperandTimed::None;
    std::uint8_t rn = 0, rm = 0;  // the two source registers (r0..r12)
  };
  OperandTiming operand_timing(std::span<const std::uint8_t> code, std::uint32_t address) const;
  // The instruction's cycles for these source values, and the least (what block_cycles counts).
  static std::uint32_t operand_cycles(OperandTimed kind, std::uint32_t rn, std::uint32_t rm);
  static std::uint32_t least_cycles(OperandTimed kind);

 private:
  std::size_t handle_ = 0;
};

}  // namespace sim::cpu
