/*
 * Prices Thumb code in core cycles from its encoding, using a capstone disassembler opened once
 * per object. block_cycles adds up a whole block, carrying from one instruction to the next what
 * decides whether loads and stores overlap or stall. Multiplies and divides whose time depends on
 * their operands enter that sum at least_cycles; operand_timing names their source registers, and
 * operand_cycles turns the values of those registers into the actual cost. word_access separately
 * reports the base register, offset, alignment need and exclusive kind of a single memory
 * instruction.
 */
#include "sim/cpu/cycle_costs.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace sim::cpu {
namespace {

// STREX is timed as a load (TRM 3.3.2).
bool is_single_load(unsigned id) {
  // LDRD and LDM are absent on purpose: block_cycles prices them by the words they move, in its
  // second switch, and they do not overlap with their neighbours.
  switch (id) {
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH: case ARM_INS_LDRT: case ARM_INS_LDRBT:
    case ARM_INS_LDRHT: case ARM_INS_LDRSBT: case ARM_INS_LDRSHT:
    case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH:
      return true;
    default:
      return false;
  }
}

// The exclusive stores are not here but in is_single_load, so the one-cycle rule for a store with
// an immediate offset never applies to them. STRD and STM have their own costs in block_cycles.
bool is_single_store(unsigned id) {
  switch (id) {
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STRT: case ARM_INS_STRBT:
    case ARM_INS_STRHT:
      return true;
    default:
      return false;
  }
}

// Capstone's own value for "no register", so an index it leaves unset compares equal to this
// without any translation.
constexpr unsigned kNoRegister = 0;

// The memory operand's base and index registers.
void address_registers(const cs_arm& arm, unsigned& base, unsigned& index) {
  // Both are reset first, so an instruction without a memory operand yields kNoRegister twice and
  // cannot appear dependent on the one before.
  base = index = kNoRegister;
  for (std::uint8_t o = 0; o < arm.op_count; ++o) {
    if (arm.operands[o].type != ARM_OP_MEM) continue;
    base = static_cast<unsigned>(arm.operands[o].mem.base);
    index = static_cast<unsigned>(arm.operands[o].mem.index);
  }
}

// The register a data-processing instruction writes (its first operand), if any.
unsigned written_register(const cs_arm& arm) {
  // The access flags matter because a first operand may be only read: CMP r0,#1 names r0 first but
  // writes nothing to it, so a load through r0 right after it must not be charged a stall.
  if (arm.op_count == 0 || arm.operands[0].type != ARM_OP_REG) return kNoRegister;
  if ((arm.operands[0].access & CS_AC_WRITE) == 0) return kNoRegister;
  return static_cast<unsigned>(arm.operands[0].reg);
}

}  // namespace

CycleCosts::CycleCosts() {
  csh h = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open a Thumb disassembler");
  // Without detail capstone fills in no operands, and word_access and operand_timing dereference
  // in.detail unchecked.
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = h;
}

CycleCosts::~CycleCosts() {
  // cs_close takes the address of a handle and clears it, so it is given a local copy.
  csh h = handle_;
  cs_close(&h);
}

std::uint32_t CycleCosts::block_cycles(std::span<const std::uint8_t> code, std::uint32_t address) const {
  cs_insn* insn = nullptr;
  // A count of 0 decodes as far as it can and stops at the first bytes it does not know; the rest
  // is charged after the loop. Capstone allocates the array, which is freed below.
  const std::size_t count = cs_disasm(handle_, code.data(), code.size(), address, 0, &insn);
  std::uint32_t cycles = 0;
  // What the instruction before was (TRM 3.3.2): a load whose destination a following load
  // or store does not address through overlaps with it; an ALU result used as an address
  // stalls a cycle; nothing overlaps a store.
  enum class Previous { Other, Load, Store, Alu } previous = Previous::Other;
  // Each block starts with no neighbour, so its cost depends on its own bytes alone and not on the
  // block that ran before it.
  unsigned previous_written = kNoRegister;
  std::size_t decoded_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const cs_insn& in = insn[i];
    decoded_bytes += in.size;
    const unsigned id = in.id;
    const unsigned ops = in.detail != nullptr ? in.detail->arm.op_count : 0;
    std::uint32_t c = 1;
    Previous kind = Previous::Alu;
    unsigned written = kNoRegister;
    const bool load = is_single_load(id), store = is_single_store(id);
    if ((load || store) && in.detail != nullptr) {
      const cs_arm& arm = in.detail->arm;
      unsigned base = kNoRegister, index = kNoRegister;
      address_registers(arm, base, index);
      // The check for kNoRegister is needed because an access without an index holds that same
      // value and would otherwise match an instruction that wrote nothing.
      const bool dependent = previous_written != kNoRegister && (base == previous_written || index == previous_written);
      const bool to_pc = load && arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG && arm.operands[0].reg == ARM_REG_PC;
      if (to_pc) {
        c = 3;  // 2 for the load, the refill the core adds after it: 5 (TRM: at least 5)
      } else if (store && index == kNoRegister) {
        c = 1;  // STR Rx,[Ry,#imm]: always one cycle, the data phase overlaps the next
      } else if (previous == Previous::Load && !dependent) {
        // Overlaps with the load before: LDR r0,[r1] then LDR r2,[r3] costs 2 + 1 = 3.
        c = 1;
      } else {
        // The first access of a run, one after a store, or one that addresses through the register
        // just loaded: LDR r0,[r1] then LDR r2,[r0] costs 2 + 2 = 4.
        c = 2;
      }
      // Comes on top of whichever cost was chosen above: ADD r0,r0,#4 then LDR r1,[r0] costs 1 + 2
      // + 1 = 4, while STR r1,[r0] in its place makes 1 + 1 + 1 = 3.
      if (dependent && previous == Previous::Alu) c += 1;
      kind = load ? Previous::Load : Previous::Store;
      written = load && arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG ? static_cast<unsigned>(arm.operands[0].reg)
                                                                                : kNoRegister;
    } else {
      if (in.detail != nullptr) written = written_register(in.detail->arm);
      switch (id) {
        case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB:
          c = 1 + (ops > 0 ? ops - 1 : 0);  // the base register is the first operand
          kind = Previous::Other;
          break;
        case ARM_INS_PUSH: case ARM_INS_POP:
          // Here every operand is a transferred register, as SP is implied: PUSH {r4, lr} costs 1
          // + 2 = 3.
          c = 1 + ops;
          kind = Previous::Other;
          break;
        case ARM_INS_LDRD: case ARM_INS_STRD:
          c = 3;  // 1 + N, not pipelined with its neighbours
          kind = Previous::Other;
          break;
        case ARM_INS_MLA: case ARM_INS_MLS:
          c = 2;
          break;
        // The operand values are unknown here, so this and the five cases below take the floor.
        // What a given execution needs beyond it is operand_cycles minus least_cycles.
        case ARM_INS_UMULL: c = least_cycles(OperandTimed::Umull); break;
        case ARM_INS_SMULL: c = least_cycles(OperandTimed::Smull); break;
        case ARM_INS_UMLAL: c = least_cycles(OperandTimed::Umlal); break;
        case ARM_INS_SMLAL: c = least_cycles(OperandTimed::Smlal); break;
        case ARM_INS_UDIV: c = least_cycles(OperandTimed::Udiv); break;
        case ARM_INS_SDIV: c = least_cycles(OperandTimed::Sdiv); break;
        case ARM_INS_TBB: case ARM_INS_TBH:
          c = 4;  // 2 for the load, 1 for the add, and the refill the core adds: 6 (TRM: at least 6)
          kind = Previous::Other;
          break;
        case ARM_INS_ISB: case ARM_INS_DSB: case ARM_INS_DMB:
          c = 3;
          break;
        default:
          break;
      }
    }
    cycles += c;
    previous = kind;
    previous_written = kind == Previous::Store ? kNoRegister : written;
  }
  if (insn != nullptr) cs_free(insn, count);
  // What the disassembler could not decode still takes its halfwords' worth of cycles.
  if (decoded_bytes < code.size()) cycles += static_cast<std::uint32_t>((code.size() - decoded_bytes) / 2);
  return cycles;
}

// Looks at the first instruction in code only. Bytes that do not decode, and instructions the
// switch does not list, give a default WordAccess.
CycleCosts::WordAccess CycleCosts::word_access(std::span<const std::uint8_t> code, std::uint32_t address) const {
  WordAccess access;
  cs_insn* insn = nullptr;
  if (cs_disasm(handle_, code.data(), code.size(), address, 1, &insn) != 1) return access;
  const cs_insn& in = insn[0];
  const cs_arm& arm = in.detail->arm;
  // Gives the core's register number, 0 to 14. SP and LR are tested apart because capstone's
  // numbering does not place them after R12. PC and "no register" give -1, which callers of this
  // lambda treat as no usable base.
  const auto reg_index = [](unsigned reg) -> int {
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return static_cast<int>(reg - ARM_REG_R0);
    if (reg == ARM_REG_SP) return 13;
    if (reg == ARM_REG_LR) return 14;
    return -1;
  };
  switch (in.id) {
    case ARM_INS_LDREX:
    case ARM_INS_LDREXB:
    case ARM_INS_LDREXH:
    case ARM_INS_STREX:
    case ARM_INS_STREXB:
    case ARM_INS_STREXH:
    case ARM_INS_LDRD:
    case ARM_INS_STRD: {
      // The byte and halfword exclusives do not need a word-aligned address, so they report their
      // base and exclusive kind but leave aligned_only false.
      const bool word =
          in.id != ARM_INS_LDREXB && in.id != ARM_INS_LDREXH && in.id != ARM_INS_STREXB && in.id != ARM_INS_STREXH;
      if (in.id == ARM_INS_LDREX || in.id == ARM_INS_LDREXB || in.id == ARM_INS_LDREXH)
        access.exclusive = Exclusive::Load;
      if (in.id == ARM_INS_STREX || in.id == ARM_INS_STREXB || in.id == ARM_INS_STREXH)
        access.exclusive = Exclusive::Store;
      for (std::uint8_t o = 0; o < arm.op_count; ++o) {
        if (arm.operands[o].type != ARM_OP_MEM) continue;
        access.base_register = reg_index(static_cast<unsigned>(arm.operands[o].mem.base));
        // A post-indexed access (an immediate after the memory operand) uses the base as it is.
        const bool post = o + 1 < arm.op_count && arm.operands[o + 1].type == ARM_OP_IMM;
        // LDRD r0,r1,[r2],#8 accesses r2 itself and adds 8 afterwards, so its offset is 0; with
        // [r2,#8] it is 8.
        access.offset = post ? 0 : arm.operands[o].mem.disp;
        access.aligned_only = word && access.base_register >= 0;
      }
      // Keeps the rule that an access marked exclusive has a base register from which its address
      // can be worked out.
      if (access.base_register < 0) access.exclusive = Exclusive::None;
      break;
    }
    case ARM_INS_LDM: case ARM_INS_STM: case ARM_INS_LDMDB: case ARM_INS_STMDB:
      // The lowest address is the base's alignment either way (IA or DB move whole words).
      if (arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG) {
        access.base_register = reg_index(static_cast<unsigned>(arm.operands[0].reg));
        access.aligned_only = access.base_register >= 0;
      }
      break;
    default:
      break;
  }
  // The early return above needs no such call, since a decode that yields no instruction leaves
  // nothing to free.
  cs_free(insn, 1);
  return access;
}

// Names the two source registers of a multiply or divide whose time depends on their values. Any
// other instruction, or one that does not decode, leaves kind at None. UMULL r0,r1,r2,r3 gives rn
// 2 and rm 3; UDIV r0,r1,r2 gives rn 1 and rm 2.
CycleCosts::OperandTiming CycleCosts::operand_timing(std::span<const std::uint8_t> code, std::uint32_t address) const {
  OperandTiming timing;
  cs_insn* insn = nullptr;
  if (cs_disasm(handle_, code.data(), code.size(), address, 1, &insn) != 1) return timing;
  const cs_insn& in = insn[0];
  const cs_arm& arm = in.detail->arm;
  // Divides: rd, rn, rm; long multiplies: rdlo, rdhi, rn, rm.
  std::uint8_t first = 0;
  switch (in.id) {
    case ARM_INS_UMULL:
      timing.kind = OperandTimed::Umull;
      first = 2;
      break;
    case ARM_INS_SMULL:
      timing.kind = OperandTimed::Smull;
      first = 2;
      break;
    case ARM_INS_UMLAL:
      timing.kind = OperandTimed::Umlal;
      first = 2;
      break;
    case ARM_INS_SMLAL:
      timing.kind = OperandTimed::Smlal;
      first = 2;
      break;
    case ARM_INS_UDIV:
      timing.kind = OperandTimed::Udiv;
      first = 1;
      break;
    case ARM_INS_SDIV:
      timing.kind = OperandTimed::Sdiv;
      first = 1;
      break;
    default: break;
  }
  // Writes out only on success, and checks the operand count first so that a short operand list is
  // never read past its end.
  const auto low_register = [&](std::uint8_t o, std::uint8_t& out) {
    if (o >= arm.op_count || arm.operands[o].type != ARM_OP_REG) return false;
    const auto r = static_cast<unsigned>(arm.operands[o].reg);
    if (r < ARM_REG_R0 || r > ARM_REG_R12) return false;
    out = static_cast<std::uint8_t>(r - ARM_REG_R0);
    return true;
  };
  if (timing.kind != OperandTimed::None && !(low_register(first, timing.rn) && low_register(first + 1, timing.rm)))
    timing.kind = OperandTimed::None;  // SP or PC as a source: UNPREDICTABLE, costed at the least
  cs_free(insn, 1);
  return timing;
}

// The floor that block_cycles charges. operand_cycles never returns less for a timed kind, so the
// difference between the two can be taken unsigned.
std::uint32_t CycleCosts::least_cycles(OperandTimed kind) {
  switch (kind) {
    case OperandTimed::Umull:
    case OperandTimed::Smull: return 3;
    case OperandTimed::Umlal: return 4;
    case OperandTimed::Smlal: return 5;
    case OperandTimed::Udiv:
    case OperandTimed::Sdiv: return 2;
    default: return 1;
  }
}

std::uint32_t CycleCosts::operand_cycles(OperandTimed kind, std::uint32_t rn, std::uint32_t rm) {
  const bool is_signed = kind == OperandTimed::Smull || kind == OperandTimed::Smlal || kind == OperandTimed::Sdiv;
  // Signed kinds are timed by absolute value: 0xFFFFFFFB, which is -5, becomes 5. 0x80000000
  // negates to itself, which is its correct magnitude as an unsigned number.
  const auto magnitude = [is_signed](std::uint32_t v) { return is_signed && (v & 0x80000000u) != 0 ? 0u - v : v; };
  const std::uint32_t a = magnitude(rn), b = magnitude(rm);
  if (kind == OperandTimed::Udiv || kind == OperandTimed::Sdiv) {
    // Also guards what follows: __builtin_clz(0) is undefined, and a >= b keeps bits(a) - bits(b)
    // from going below zero.
    if (b == 0 || a < b) return least_cycles(kind);  // a quotient of 0 (or a divide by zero, giving 0)
    const auto bits = [](std::uint32_t v) { return 32u - static_cast<std::uint32_t>(__builtin_clz(v)); };
    const std::uint32_t quotient_bits = bits(a) - bits(b) + 1;  // 1 to 32
    // Spreads 0 to 9 extra cycles over 1 to 32 quotient bits, the 15 rounding to nearest, so
    // results run from 3 to 12. For 100 / 7 the widths are 7 and 3, quotient_bits is 5, and 3 + (4
    // * 9 + 15) / 31 = 4.
    return 3 + ((quotient_bits - 1) * 9 + 15) / 31;
  }
  // Each source that does not fit in 16 bits adds a cycle: SMLAL of 0x12345 and -2 costs 5 + 1 =
  // 6.
  const std::uint32_t large = (a >= 0x10000 ? 1u : 0u) + (b >= 0x10000 ? 1u : 0u);
  return least_cycles(kind) + large;
}

}  // namespace sim::cpu
