/*
 * Finds the instruction in a block of Thumb code whose memory access covers a faulting address.
 * Capstone disassembles the block, and for each instruction in turn the addresses it would touch
 * are worked out from its operands and the register values passed in. The first match wins, and no
 * match or a failure to open Capstone gives nullopt. Nothing is executed: one set of register
 * values serves for the whole block.
 */
#include "sim/cpu/fault_locator.h"

#include <capstone/capstone.h>

namespace sim::cpu {
namespace {

// Turns a Capstone register number into an index into the 16 register values. SP, LR and PC do not
// follow R12 in Capstone's numbering, so they are mapped one by one; -1 makes the callers pass
// over the operand.
int index_of(unsigned reg) {
  if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return static_cast<int>(reg - ARM_REG_R0);
  if (reg == ARM_REG_SP) return 13;
  if (reg == ARM_REG_LR) return 14;
  if (reg == ARM_REG_PC) return 15;
  return -1;
}

}  // namespace

std::optional<std::uint32_t> faulting_instruction(std::span<const std::uint8_t> code, std::uint32_t block_start,
                                                  std::uint32_t fault_address,
                                                  const std::array<std::uint32_t, 16>& registers) {
  csh h = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) return std::nullopt;
  // Without this option, set before disassembling, insn[i].detail holds no operands to look at.
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = nullptr;
  // A count of 0 means decoding up to the end of the code or the first bytes that do not decode.
  const std::size_t n = cs_disasm(h, code.data(), code.size(), block_start, 0, &insn);
  std::optional<std::uint32_t> found;
  for (std::size_t i = 0; i < n && !found; ++i) {
    const cs_arm& arm = insn[i].detail->arm;
    for (int o = 0; o < arm.op_count && !found; ++o) {
      const cs_arm_op& op = arm.operands[o];
      std::uint32_t address = 0;
      if (op.type == ARM_OP_MEM) {
        const int base = index_of(op.mem.base);
        if (base < 0) continue;
        // The PC reads as the instruction's address + 4, word-aligned for literal loads.
        address = base == 15 ? ((static_cast<std::uint32_t>(insn[i].address) + 4) & ~3u) : registers[static_cast<std::size_t>(base)];
        if (op.mem.index != ARM_REG_INVALID) {
          const int index = index_of(op.mem.index);
          if (index < 0) continue;
          std::uint32_t offset = registers[static_cast<std::size_t>(index)];
          if (op.shift.type == ARM_SFT_LSL) offset <<= op.shift.value;
          address = op.subtracted ? address - offset : address + offset;
        } else {
          address += static_cast<std::uint32_t>(op.mem.disp);
        }
        // A post-indexed access uses the base as it is.
        if (arm.op_count > o + 1 && arm.operands[o + 1].type == ARM_OP_IMM && !arm.writeback) address = registers[static_cast<std::size_t>(base)];
      } else {
        continue;
      }
      // Eight bytes span a doubleword access: from 0x10000000, a fault at 0x10000004 matches and
      // one at 0x10000008 does not. Testing >= first keeps the subtraction from wrapping.
      if (fault_address >= address && fault_address - address < 8) found = static_cast<std::uint32_t>(insn[i].address);
    }
    // Multiple loads and stores: the base register and the words after (or before) it.
    const unsigned id = insn[i].id;
    if (!found && (id == ARM_INS_STM || id == ARM_INS_LDM || id == ARM_INS_STMDB || id == ARM_INS_LDMDB ||
                   id == ARM_INS_PUSH || id == ARM_INS_POP)) {
      const bool stack = id == ARM_INS_PUSH || id == ARM_INS_POP;
      const int base = stack ? 13 : (arm.op_count > 0 ? index_of(static_cast<unsigned>(arm.operands[0].reg)) : -1);
      if (base >= 0) {
        // PUSH and POP list just the registers, while the others have the base as operand 0, which
        // is no word transferred.
        const std::uint32_t words = static_cast<std::uint32_t>(arm.op_count) - (stack ? 0u : 1u);
        const bool down = id == ARM_INS_STMDB || id == ARM_INS_LDMDB || id == ARM_INS_PUSH;
        // Three registers stored downwards from 0x10000020 cover 0x10000014 up to 0x1000001F.
        const std::uint32_t low = registers[static_cast<std::size_t>(base)] - (down ? 4 * words : 0u);
        if (fault_address >= low && fault_address < low + 4 * words) found = static_cast<std::uint32_t>(insn[i].address);
      }
    }
  }
  if (insn != nullptr) cs_free(insn, n);
  cs_close(&h);
  return found;
}

}  // namespace sim::cpu
