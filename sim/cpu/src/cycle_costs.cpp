#include "sim/cpu/cycle_costs.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace sim::cpu {
namespace {

bool is_single_load_store(unsigned id) {
  switch (id) {
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH: case ARM_INS_LDRT: case ARM_INS_LDRBT:
    case ARM_INS_LDRHT: case ARM_INS_LDRSBT: case ARM_INS_LDRSHT:
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STREX: case ARM_INS_STREXB:
    case ARM_INS_STREXH: case ARM_INS_STRT: case ARM_INS_STRBT: case ARM_INS_STRHT:
      return true;
    default:
      return false;
  }
}

}  // namespace

CycleCosts::CycleCosts() {
  csh h = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open a Thumb disassembler");
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = h;
}

CycleCosts::~CycleCosts() {
  csh h = handle_;
  cs_close(&h);
}

std::uint32_t CycleCosts::block_cycles(std::span<const std::uint8_t> code, std::uint32_t address) const {
  cs_insn* insn = nullptr;
  const std::size_t count = cs_disasm(handle_, code.data(), code.size(), address, 0, &insn);
  std::uint32_t cycles = 0;
  bool previous_load_store = false;
  std::size_t decoded_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const cs_insn& in = insn[i];
    decoded_bytes += in.size;
    const unsigned id = in.id;
    const unsigned ops = in.detail != nullptr ? in.detail->arm.op_count : 0;
    std::uint32_t c = 1;
    bool load_store = false;
    if (is_single_load_store(id)) {
      c = previous_load_store ? 1 : 2;
      load_store = true;
    } else {
      switch (id) {
        case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB:
          c = 1 + (ops > 0 ? ops - 1 : 0);  // the base register is the first operand
          break;
        case ARM_INS_PUSH: case ARM_INS_POP:
          c = 1 + ops;
          break;
        case ARM_INS_LDRD: case ARM_INS_STRD:
          c = 3;
          break;
        case ARM_INS_MLA: case ARM_INS_MLS:
          c = 2;
          break;
        case ARM_INS_UMULL: case ARM_INS_SMULL: case ARM_INS_UMLAL: case ARM_INS_SMLAL:
          c = 4;
          break;
        case ARM_INS_UDIV: case ARM_INS_SDIV:
          c = 7;
          break;
        case ARM_INS_TBB: case ARM_INS_TBH:
          c = 2;
          break;
        case ARM_INS_ISB: case ARM_INS_DSB: case ARM_INS_DMB:
          c = 3;
          break;
        default:
          break;
      }
    }
    cycles += c;
    previous_load_store = load_store;
  }
  if (insn != nullptr) cs_free(insn, count);
  // What the disassembler could not decode still takes its halfwords' worth of cycles.
  if (decoded_bytes < code.size()) cycles += static_cast<std::uint32_t>((code.size() - decoded_bytes) / 2);
  return cycles;
}

}  // namespace sim::cpu
