#include "sim/cpu/cortex_m3.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core_impl.h"

namespace sim::cpu {

CortexM3::Impl::Impl(Board& board, const FirmwareImage& image, Options options)
    : board_(board), m_(board.machine()), image_(image), options_(std::move(options)) {
  if (!options_.console)
    options_.console = [](int handle, std::string_view bytes) {
      std::fwrite(bytes.data(), 1, bytes.size(), handle == 2 ? stderr : stdout);
    };
  if (!options_.tell)
    options_.tell = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  semihosting_ = std::make_unique<Semihosting>(
      [this](std::uint32_t a, std::span<std::uint8_t> out) { return read_memory(a, out); }, options_.console,
      [this](int status) {
        end_run(RunEnd{RunEnd::Cause::kImageExited, status, ""});
      });

  flash_ = image.flash();
  sram_ = std::make_unique<std::uint8_t[]>(kSramSize);
  std::memset(sram_.get(), kPowerOnRamFill, kSramSize);
  ahb_sram_ = std::make_unique<std::uint8_t[]>(kAhbSramSize);  // zeroed, as the library maps it
  blocks_.resize(kFlashSize / 2);

  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("unicorn: cannot open an ARM core");
  // UC_MODE_MCLASS alone would give a Cortex-M33: the M3 is chosen by name.
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3) != UC_ERR_OK)
    throw std::runtime_error("unicorn: no Cortex-M3 model");
  if (uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()) != UC_ERR_OK ||
      uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.get()) != UC_ERR_OK ||
      uc_mem_map_ptr(uc_, kAhbSramBase, kAhbSramSize, UC_PROT_ALL, ahb_sram_.get()) != UC_ERR_OK)
    throw std::runtime_error("unicorn: cannot map the flash and SRAM");

  map_windows();

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::on_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_interrupt), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Impl::on_unmapped), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Impl::on_flash_write), this, 1, 0);
  // Data reads from the flash wait for the accelerator's data buffer: the boundary hook
  // charges them from each instruction's decoded read (a read hook would put every load of
  // any memory on the library's slow path).
  observer_ = options_.observer;
  // Every instruction boundary is the core's: time moves and interrupts are taken there.
  instructions_.assign(kCodeSlots, 0);
  word_kinds_.assign(kCodeSlots, 0);
  word_bases_.assign(kCodeSlots, 0);
  word_offsets_.assign(kCodeSlots, 0);
  read_details_.assign(kCodeSlots, 0);
  ram_code_.assign(kCodeSlots - kFlashSlots, 0);
  uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_code), this, 1, 0);
  if (observer_ != nullptr && observer_->watches_data()) {
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_data), this,
                kSramBase, kSramBase + kSramSize - 1);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_data), this,
                kAhbSramBase, kAhbSramBase + kAhbSramSize - 1);
  }

  if (options_.skip_waits) {
    loops_ = find_skippable_loops(image, notes_);
    for (const auto& l : loops_) skippers_.emplace_back(l);
  }
  if (options_.timed_function != 0 && options_.timed_function < kFlashSize)
    blocks_[(options_.timed_function & ~1u) / 2].probe = kProbeEntry;
  options_.timed_function &= ~1u;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i].head < kFlashSize) blocks_[loops_[i].head / 2].loop = static_cast<std::uint8_t>(i + 1);
  }

  accelerator_.set_violation_listener([this](std::uint32_t line) {
    if (!m_.tracing()) return;
    char fields[160];
    std::snprintf(fields, sizeof fields, "\"addr\":%u,\"cclk_hz\":%u,\"flashtim\":%u,\"max_hz\":%u", line, hz_,
                  accelerator_.wait_states(), accelerator_.max_clock_hz());
    m_.trace("flash_too_fast", fields);
  });
  follow_clock();
  m_.set_core(nullptr);
  m_.set_system_reset_hook([this] { reset_requested_ = true; });
  m_.set_unmodelled_place([this] {
    char place[32];
    std::snprintf(place, sizeof place, "pc 0x%08X", instruction_pc_);
    return std::string(place);
  });
  kernel_ = std::make_unique<KernelView>(image_, [this](std::uint32_t a, std::span<std::uint8_t> out) {
    return read_memory(a, out);
  });
  stacks_ = std::make_unique<StackWatch>(*kernel_);
}

// Code in RAM: no timed function, skippable loop or `b .` of the image's is there, and its
// instructions are costed one by one at their boundaries.
const BlockInfo& CortexM3::Impl::block_outside(std::uint32_t, std::uint32_t) {
  static const BlockInfo outside{};
  return outside;
}

void CortexM3::Impl::learn_block(BlockInfo& b, std::uint32_t address, std::uint32_t size) {
  b.cycles = costs_.block_cycles(std::span(flash_.data() + address, size), address);
  b.size = static_cast<std::uint16_t>(size);
  // `b .`: 0xE7FE
  b.idle = size == 2 && flash_[address] == 0xFE && flash_[address + 1] == 0xE7;
}

void CortexM3::Impl::at_loop_head(std::size_t index) {
  LoopSkipper& s = skippers_[index];
  const SkippableLoop& l = s.loop();
  std::uint32_t counter = 0;
  std::uint64_t left = ~std::uint64_t{0};
  if (l.kind == WaitKind::Counting) {
    if (l.bound_register >= 0) {
      const int ids[] = {UC_ARM_REG_R0 + l.counter_register, UC_ARM_REG_R0 + l.bound_register};
      std::uint32_t v[2] = {};
      read_registers(ids, v);
      counter = v[0];
      left = v[1] > counter ? v[1] - counter : 0;
    } else {
      counter = reg(UC_ARM_REG_R0 + l.counter_register);
      left = counter;
    }
  }
  const std::uint64_t budget = deadline_ > cycles_ ? deadline_ - cycles_ : 0;
  const auto skip = s.at_head(cycles_, counter, left, budget);
  if (skip.passes == 0) return;
  if (l.kind == WaitKind::Counting)
    set_reg(UC_ARM_REG_R0 + l.counter_register,
            static_cast<std::uint32_t>(counter + static_cast<std::int64_t>(l.step) * static_cast<std::int64_t>(skip.passes)));
  if (!options_.block_observers.empty()) tell_waits_skipped(fallthrough_, skip.cycles);  // the loop head's block
  cycles_ += skip.cycles;
  stats_.passes_skipped += skip.passes;
}

void CortexM3::Impl::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  auto& c = *static_cast<Impl*>(user);
  c.restore_moved_base();
  c.cycles_ += c.pending_cost_;
  c.pending_cost_ = 0;
  const auto a = static_cast<std::uint32_t>(address);
  if (a != c.fallthrough_) c.cycles_ += kBranchRefillCycles;
  c.fallthrough_ = a;
  const BlockInfo& b = c.block(a, size);
  if (c.reset_requested_) [[unlikely]] {
    c.system_reset();
    return;
  }
  if (b.probe != 0) c.at_probe(a, b.probe);
  if (b.loop != 0) c.at_loop_head(b.loop - 1u);
  if (b.idle && c.options_.skip_waits) c.skip_idle();
  if (c.end_) return;
  c.masks_known_ = false;
  if (!c.options_.block_observers.empty()) c.tell_block_observers(a, size);
  c.start_instruction_block(a, size);  // the boundaries are on_code's
}

// --- the instruction boundaries ------------------------------------------------------
// Time moves instruction by instruction: the block's start adds what came before it (the
// last instruction, a refill, the flash's wait), each boundary adds the instruction that
// ended there. Costs are the block cycles of cycle_costs.h, split between its instructions.

void CortexM3::Impl::start_instruction_block(std::uint32_t address, std::uint32_t size) {
  ++stats_.blocks;
  // Only the flash waits: code in SRAM is fetched without wait states (UM10360 5.1).
  if (address < kFlashSize) cycles_ += accelerator_.fetch(address, address + size - 1);
  fallthrough_ = address + size;
  block_start_ = address;
}

std::uint32_t CortexM3::Impl::instruction_cost(std::uint32_t address, std::uint32_t size) {
  const auto cost_in_block = [&](std::span<const std::uint8_t> code, std::uint32_t start) {
    const std::uint32_t before = address > start ? costs_.block_cycles(code.first(address - start), start) : 0;
    const std::uint32_t with = costs_.block_cycles(code.first(address - start + size), start);
    return with > before ? with - before : 1u;
  };
  const std::uint32_t start = block_start_ <= address ? block_start_ : address;
  if (const auto code = code_bytes(start); code.size() >= address - start + size)
    return std::min<std::uint32_t>(cost_in_block(code.first(address - start + size), start), 255);
  if (const auto code = code_bytes(address); code.size() >= size)  // the block began in other memory
    return std::min<std::uint32_t>(cost_in_block(code.first(size), address), 255);
  std::vector<std::uint8_t> code(size);
  if (!read_memory(address, std::span(code))) return size / 2;
  return cost_in_block(code, address);
}

// The instruction and the one before it, as the slot's entries were learnt from them.
std::uint64_t CortexM3::Impl::ram_code_key(std::uint32_t address) const {
  const auto after = code_bytes(address);
  const auto before = code_bytes(address - 4);
  std::uint8_t bytes[8] = {};
  if (before.size() == after.size() + 4 && after.size() >= 4) {
    std::memcpy(bytes, before.data(), 8);
  } else {  // at an end of the memory: only what is in it
    for (std::uint32_t i = 0; i < 4 && i < after.size(); ++i) bytes[4 + i] = after[i];
    if (before.size() == after.size() + 4) std::memcpy(bytes, before.data(), 4);
  }
  std::uint64_t key;
  std::memcpy(&key, bytes, 8);
  return key;
}

void CortexM3::Impl::follow_ram_code(std::uint32_t address, std::uint32_t slot) {
  const std::uint64_t key = ram_code_key(address);
  std::uint64_t& learnt = ram_code_[slot - kFlashSlots];
  if (learnt == key) return;
  learnt = key;
  forget_instruction(slot);
}

// IT: 1011 1111 cond mask, mask != 0; the mask's lowest set bit says how many follow.
// MSR (register): 1111 0011 100x xxxx; CPS: 1011 0110 011x 0xxx.
std::uint16_t CortexM3::Impl::learn_instruction(std::uint32_t address, std::uint32_t size, std::uint32_t slot) {
  const auto code = code_bytes(address);
  const auto halfword = static_cast<std::uint16_t>(code[0] | code[1] << 8);
  std::uint16_t info = static_cast<std::uint16_t>(std::max<std::uint32_t>(instruction_cost(address, size), 1));
  const unsigned mask = halfword & 0x0Fu;
  if ((halfword & 0xFF00u) == 0xBF00u && mask != 0)
    info = static_cast<std::uint16_t>(info | (4 - __builtin_ctz(mask)) << kItShift);
  if ((halfword & 0xFFE0u) == 0xF380u || (halfword & 0xFFE8u) == 0xB660u) info |= kWritesMasks;
  // Only the instructions unaligned_word_access acts on pay for its look at the registers.
  if (code.size() > 4 && word_kind(address, slot) != kWordPlain) info |= kWordChecked;
  const DataRead read = data_read_of(code.first(std::min<std::size_t>(size, code.size())), address);
  if (read.kind == DataRead::Kind::Fixed && read.accesses == 1) {
    if (read.address < kFlashSize) {
      read_details_[slot] = read.address;
      info |= kFlashLiteral;
    }
  } else if (read.kind != DataRead::Kind::None) {
    read_details_[slot] = keep_data_read(read);
    info |= kDataChecked;
  }
  if (size == 4 && code.size() >= 4) {
    const auto timing = costs_.operand_timing(code.first(4), address);
    if (timing.kind != CycleCosts::OperandTimed::None) {
      operand_timed_[slot] = timing;
      info |= kOperandTimed;
    }
  }
  instructions_[slot] = info;
  return info;
}

void CortexM3::Impl::on_code(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  auto& c = *static_cast<Impl*>(user);
  c.restore_moved_base();
  const auto a = static_cast<std::uint32_t>(address);
  c.cycles_ += c.pending_cost_;
  c.pending_cost_ = 0;
  // Most boundaries: nothing due, nothing pending, an instruction of the flash already in the
  // table that needs no look at the registers. Everything else is at_boundary's.
  if (c.cycles_ < c.deadline_ && !c.masks_written_ && (c.it_left_ != 0 || !c.m_.enabled_pending()) &&
      c.observer_ == nullptr && a < kFlashSize && size <= kFlashSize - a) [[likely]] {
    const std::uint16_t info = c.instructions_[a / 2];
    if (info != 0 && (info & (kWordChecked | kOperandTimed)) == 0) [[likely]] {
      if (c.it_left_ > 0)
        --c.it_left_;
      else
        c.it_left_ = (info & kItMask) >> kItShift;
      c.masks_written_ = (info & kWritesMasks) != 0;
      c.pending_cost_ = info & 0xFFu;
      if ((info & (kFlashLiteral | kDataChecked)) != 0) c.charge_reads(info, a / 2, a);
      c.instruction_pc_ = a;
      return;
    }
  }
  c.at_boundary(a, size);
}

void CortexM3::Impl::at_boundary(std::uint32_t a, std::uint32_t size) {
  auto& c = *this;
  if (c.cycles_ >= c.deadline_) {
    c.sync_time();
    c.update_deadline();
  }
  // Inside an IT block the core would have to stack its state, and the library would run
  // the rest of the block regardless: the interrupt waits for the block's end (at most
  // four instructions).
  if (c.masks_written_) {  // the instruction that just ended was an MSR or CPS
    c.masks_written_ = false;
    c.masks_known_ = false;
  }
  if (c.it_left_ == 0 && c.exception_due()) {
    if (!c.options_.block_observers.empty())
      for (BlockObserver* o : c.options_.block_observers) o->block_cut(a);
    c.take_exceptions(a);
    return;  // the instruction waits; the handler's first one comes next
  }
  bool word_checked = false;
  std::uint16_t info = 0;
  DataRead read_in_ram;
  const std::uint32_t slot = c.code_slot(a, size);
  if (slot != kNoSlot) [[likely]] {
    if (slot >= kFlashSlots) c.follow_ram_code(a, slot);
    info = c.instruction_info(a, size, slot);
    if (c.it_left_ > 0)
      --c.it_left_;
    else
      c.it_left_ = (info & kItMask) >> kItShift;
    c.masks_written_ = (info & kWritesMasks) != 0;
    c.pending_cost_ = info & 0xFFu;
    word_checked = (info & kWordChecked) != 0;
    if ((info & kOperandTimed) != 0) c.pending_cost_ += c.operand_extra_cycles(slot);
  } else {
    // Code outside the memories code runs from: decoded and costed each time.
    c.follow_it_block(a);
    c.masks_written_ = true;  // not decoded: read the masks again after it
    c.pending_cost_ = c.instruction_cost(a, size);
    std::uint8_t code[4] = {0, 0, 0, 0};
    if (c.read_memory(a, std::span(code, size <= 4 ? size : 4))) read_in_ram = data_read_of(std::span(code, size <= 4 ? size : 4), a);
  }
  c.instruction_pc_ = a;
  if (word_checked && c.unaligned_word_access(a, slot)) [[unlikely]] {
    c.pending_cost_ = 0;  // the instruction does not run
    c.raise_fault(Fault{kExceptionUsageFault, SystemControlSpace::kCfsrUnaligned, 0,
                        "usage fault: unaligned LDRD, STRD, LDM, STM, LDREX or STREX"},
                  a);
    return;  // the handler's first one comes next
  }
  if (c.observer_ != nullptr) {
    c.pc_written_ = false;
    c.observer_->before_instruction(a, c);
    if (c.pc_written_) {
      c.pending_cost_ = 0;  // a debugger moved the PC: the instruction does not run
      return;
    }
  }
  // Only now is it certain to run: its reads from the flash meet the data buffer.
  if ((info & (kFlashLiteral | kDataChecked)) != 0) {
    c.charge_reads(info, slot, a);
  } else if (read_in_ram.kind != DataRead::Kind::None) {
    c.charge_data_read(read_in_ram, a);
  }
}

// Each read the library makes (a word at a time, ascending) that falls in the flash.
void CortexM3::Impl::charge_data_read(const DataRead& read, std::uint32_t address) {
  std::uint32_t first = read.address;
  if (read.kind == DataRead::Kind::Based) {
    // r13 and r14 are not among the library's numbers from R0 on.
    const auto id = [](unsigned r) { return r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + static_cast<int>(r); };
    const int base = id(read.base);
    std::uint32_t base_value = 0, index_value = 0;
    if (read.base == 15) {
      base_value = address + 4;
      if (read.index >= 0) index_value = reg(id(static_cast<unsigned>(read.index)));
    } else if (read.index >= 0) {
      const int ids[] = {base, id(static_cast<unsigned>(read.index))};
      std::uint32_t v[2] = {};
      read_registers(ids, v);
      base_value = v[0];
      index_value = v[1];
    } else {
      base_value = reg(base);
    }
    first = read.first(base_value, index_value);
  }
  for (std::uint32_t i = 0; i < read.accesses; ++i) {
    const std::uint32_t at = first + 4 * i;
    if (at < kFlashBase + kFlashSize) pending_cost_ += accelerator_.data_read(at);
  }
}

// LDRD, STRD, LDM, STM, LDREX and STREX fault on an address that is not word-aligned, on
// the chip whatever CCR.UNALIGN_TRP says; the library would do them.
std::uint8_t CortexM3::Impl::word_kind(std::uint32_t address, std::uint32_t slot) {
  const std::uint32_t h = slot;
  if (word_kinds_[h] == 0) {
    const auto access = costs_.word_access(code_bytes(address).first(4), address);
    word_kinds_[h] =
        static_cast<std::uint8_t>(kWordSeen | (access.aligned_only ? kWordAligned : 0) |
                                  (access.exclusive == CycleCosts::Exclusive::Load ? kExclusiveLoad : 0) |
                                  (access.exclusive == CycleCosts::Exclusive::Store ? kExclusiveStore : 0));
    word_bases_[h] = static_cast<std::uint8_t>(access.base_register);
    word_offsets_[h] = static_cast<std::int16_t>(access.offset);
  }
  return word_kinds_[h];
}

bool CortexM3::Impl::unaligned_word_access(std::uint32_t address, std::uint32_t slot) {
  if (code_bytes(address).size() <= 4) return false;
  const std::uint8_t kind = word_kind(address, slot);
  if ((kind & (kWordAligned | kExclusiveLoad | kExclusiveStore)) == 0) return false;
  const std::uint32_t h = slot;
  const int r = word_bases_[h];
  const int base_register = r == 13 ? UC_ARM_REG_SP : UC_ARM_REG_R0 + r;
  if ((kind & kExclusiveLoad) != 0) {
    monitor_open_ = false;  // LDREX marks an address (the library's monitor holds which)
  } else if ((kind & kExclusiveStore) != 0 && monitor_open_ && (kind & kWordAligned) == 0) {
    fail_exclusive_store(base_register);
  }
  if ((kind & kWordAligned) == 0) return false;
  const std::uint32_t base = reg(base_register);
  if (((base + static_cast<std::uint32_t>(word_offsets_[h])) & 3u) != 0) return true;
  if ((kind & kExclusiveStore) != 0 && monitor_open_) fail_exclusive_store(base_register);
  return false;
}

// The local monitor was cleared (an exception entry or return since the LDREX): the STREX
// must fail, write nothing and give 1. The library compares the address with the one its
// LDREX marked, so the base is moved away for this one instruction and put back after it.
void CortexM3::Impl::fail_exclusive_store(int base_register) {
  moved_base_ = base_register;
  moved_base_value_ = reg(base_register);
  set_reg(base_register, moved_base_value_ ^ 0x80000000u);
}

void CortexM3::Impl::follow_it_block(std::uint32_t address) {
  if (it_left_ > 0) {
    --it_left_;
    return;
  }
  std::uint8_t code[2] = {0, 0};
  if (address + 1 < kFlashSize) {
    code[0] = flash_[address];
    code[1] = flash_[address + 1];
  } else {
    read_memory(address, std::span(code, 2));
  }
  // IT: 1011 1111 cond mask, mask != 0; the mask's lowest set bit says how many follow.
  const unsigned mask = code[0] & 0x0Fu;
  if (code[1] == 0xBF && mask != 0) it_left_ = 4 - __builtin_ctz(mask);
}

void CortexM3::Impl::on_data(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& c = *static_cast<Impl*>(user);
  c.observer_->data_access(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE);
}

namespace {

int unicorn_register(CoreRegister r) {
  const int n = static_cast<int>(r);
  if (n <= 12) return UC_ARM_REG_R0 + n;
  switch (r) {
    case CoreRegister::Sp: return UC_ARM_REG_SP;
    case CoreRegister::Lr: return UC_ARM_REG_LR;
    case CoreRegister::Pc: return UC_ARM_REG_PC;
    case CoreRegister::Xpsr: return UC_ARM_REG_XPSR;
    case CoreRegister::Msp: return UC_ARM_REG_MSP;
    case CoreRegister::Psp: return UC_ARM_REG_PSP;
    case CoreRegister::Primask: return UC_ARM_REG_PRIMASK;
    case CoreRegister::Basepri: return UC_ARM_REG_BASEPRI;
    case CoreRegister::Faultmask: return UC_ARM_REG_FAULTMASK;
    case CoreRegister::Control: return UC_ARM_REG_CONTROL;
    default: return UC_ARM_REG_INVALID;
  }
}

}  // namespace

std::uint32_t CortexM3::Impl::read_register(CoreRegister r) {
  const int u = unicorn_register(r);
  if (u == UC_ARM_REG_INVALID) return 0;
  const std::uint32_t v = reg(u);
  return r == CoreRegister::Pc ? v & ~1u : v;
}

void CortexM3::Impl::write_register(CoreRegister r, std::uint32_t value) {
  const int u = unicorn_register(r);
  if (u == UC_ARM_REG_INVALID) return;
  masks_known_ = false;
  if (r == CoreRegister::Pc) {
    jump(value);
    fallthrough_ = value & ~1u;
    pc_written_ = true;
    it_left_ = 0;
    return;
  }
  set_reg(u, value);
}

bool CortexM3::Impl::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  if (static_cast<const Impl&>(*this).read_memory(address, out)) return true;
  const auto n = static_cast<std::uint32_t>(out.size());
  if (address >= kAhbSramBase && address - kAhbSramBase <= kAhbSramSize && n <= kAhbSramSize - (address - kAhbSramBase))
    return uc_mem_read(uc_, address, out.data(), n) == UC_ERR_OK;
  return false;
}

bool CortexM3::Impl::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  if (n == 0) return true;
  if (in_sram(address, n)) {
    std::memcpy(sram_.get() + (address - kSramBase), bytes.data(), n);
    // The library notices the core's own stores to code it translated, not this write.
    uc_ctl_remove_cache(uc_, address & ~1u, address + n + 4);
    return true;
  }
  if (address >= kAhbSramBase && address - kAhbSramBase <= kAhbSramSize && n <= kAhbSramSize - (address - kAhbSramBase)) {
    std::memcpy(ahb_sram_.get() + (address - kAhbSramBase), bytes.data(), n);
    uc_ctl_remove_cache(uc_, address & ~1u, address + n + 4);
    return true;
  }
  if (address < kFlashSize && n <= kFlashSize - address) {
    std::memcpy(flash_.data() + address, bytes.data(), n);
    // The code translated, costed and classified from these bytes is stale.
    uc_ctl_remove_cache(uc_, address & ~1u, address + n + 4);
    for (std::uint32_t h = (address & ~1u) / 2; h <= (address + n) / 2 && h < kFlashSize / 2; ++h) {
      blocks_[h].size = 0;
      forget_instruction(h);
    }
    return true;
  }
  return false;
}

void CortexM3::Impl::at_probe(std::uint32_t address, std::uint8_t probe) {
  if ((probe & kProbeEntry) != 0 && address == options_.timed_function && !timed_call_.open) {
    timed_call_ = TimedCall{true, reg(UC_ARM_REG_R0), reg(UC_ARM_REG_LR) & ~1u, cycles_};
    if (timed_call_.return_to < kFlashSize) blocks_[timed_call_.return_to / 2].probe |= kProbeReturn;
    return;
  }
  if ((probe & kProbeReturn) != 0 && timed_call_.open && address == timed_call_.return_to) {
    timed_call_.open = false;
    blocks_[address / 2].probe &= static_cast<std::uint8_t>(~kProbeReturn);
    if (options_.on_timed_call) options_.on_timed_call(timed_call_.argument, cycles_ - timed_call_.entered);
  }
}

// SYSRESETREQ: the core, the System Control Space and the clock block start again from
// their reset state; RAM keeps its contents. The UART, pin and GPIO models keep theirs
// (on the chip they reset too): the images that ask for a reset use none of them.
void CortexM3::Impl::system_reset() {
  reset_requested_ = false;
  sync_time();
  m_.reset_exceptions();
  board_.scs().reset();
  board_.clock_power().reset();
  follow_clock();
  update_deadline();
  m_.trace("system_reset", "");
  set_reg(UC_ARM_REG_IPSR, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_SP, image_.word(0));
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  jump(image_.word(4));
  fallthrough_ = image_.word(4) & ~1u;
  disturb_skippers();
}

void CortexM3::Impl::skip_idle() {
  if (deadline_ == ~std::uint64_t{0}) {
    char line[128];
    std::snprintf(line, sizeof line, "the core waits in an endless loop at pc 0x%08X with nothing due: the run ends", pc());
    end_run(RunEnd{RunEnd::Cause::kWaitsForEver, 0, line});
    return;
  }
  const std::uint64_t budget = deadline_ > cycles_ ? deadline_ - cycles_ : 0;
  const auto skip = idle_skipper_.at_head(cycles_, 0, ~std::uint64_t{0}, budget);
  if (!options_.block_observers.empty()) tell_waits_skipped(fallthrough_, skip.cycles);  // the loop head's block
  cycles_ += skip.cycles;
  stats_.passes_skipped += skip.passes;
}

void CortexM3::Impl::on_interrupt(uc_engine*, std::uint32_t intno, void* user) {
  auto& c = *static_cast<Impl*>(user);
  c.stop_pc_ = c.pc();
  switch (intno) {
    case kExcpExceptionExit:
    case kExcpExceptionExitLoad:
      c.stop_ = Stop::ExceptionReturn;
      // A return by a load into the PC (`pop {pc}`, `ldr pc, [sp], #4`) leaves the PC
      // unset in this library's version: the value loaded is the word just popped.
      if (c.stop_pc_ < 0xFFFFFFF0u) {
        const std::uint32_t sp = c.reg(UC_ARM_REG_SP);
        if (c.in_sram(sp - 4, 4)) c.stop_pc_ = c.sram_word(sp - 4);
      }
      break;
    case kExcpSvc:
      c.stop_ = Stop::Svc;
      break;
    case kExcpBkpt:
      c.stop_ = Stop::Bkpt;
      break;
    case kExcpUndefined:
      c.note_undefined();
      break;
    case kExcpInvstate:
      c.note_fault(kExceptionUsageFault, SystemControlSpace::kCfsrInvstate, 0,
                   "usage fault: execution in ARM state (INVSTATE)");
      break;
    case kExcpNocp:
      c.note_fault(kExceptionUsageFault, SystemControlSpace::kCfsrNocp, 0, "usage fault: coprocessor instruction (NOCP)");
      break;
    case kExcpUnaligned:
      c.note_fault(kExceptionUsageFault, SystemControlSpace::kCfsrUnaligned, 0, "usage fault: unaligned access");
      break;
    case kExcpDivByZero:
      c.note_fault(kExceptionUsageFault, SystemControlSpace::kCfsrDivbyzero, 0, "usage fault: division by zero");
      break;
    default:
      c.note_fault(kExceptionUsageFault, 0, 0, "usage fault: exception " + std::to_string(intno) + " of the core");
      break;
  }
  // The block that raised it has run; what follows starts where this sets the PC.
  c.cycles_ += c.pending_cost_;
  c.pending_cost_ = 0;
  c.after_stop();
}

// Both memory hooks only note what happened: the library's PC is exact only once the
// emulation has returned with the error, so the report and the fault are made there.
void CortexM3::Impl::after_stop() {
  const Stop stop = stop_;
  stop_ = Stop::None;
  switch (stop) {
    case Stop::None:
      return;
    case Stop::ExceptionReturn:
      exception_return(stop_pc_ | 1u);
      return;
    case Stop::Svc: {
      // SVC is taken at once: at a priority that cannot be, it escalates.
      sync_masks();
      const int p = m_.priority(kExceptionSVCall) & 0xF8;
      if (m_.primask() || p >= m_.execution_priority()) {
        escalate("hard fault: SVC while its priority is masked", stop_pc_ - 2);
        return;
      }
      m_.set_pending(kExceptionSVCall);
      take_exceptions(stop_pc_);
      return;
    }
    case Stop::Bkpt: {
      std::uint8_t insn[2] = {0, 0};
      read_memory(stop_pc_, insn);
      if (insn[0] != 0xAB || insn[1] != 0xBE) {
        escalate("hard fault: BKPT without a debugger", stop_pc_);
        return;
      }
      sync_time();
      const std::uint32_t r = semihosting_->call(reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1));
      set_reg(UC_ARM_REG_R0, r);
      jump(stop_pc_ + 2);
      return;
    }
    case Stop::Fault:
      raise_fault(fault_, stop_pc_);
      return;
  }
}

// The library reports an instruction met with EPSR.T clear (after a BX to an even address)
// as undefined; the architecture's fault is INVSTATE.
void CortexM3::Impl::note_undefined() {
  if ((reg(UC_ARM_REG_XPSR) & kXpsrThumb) == 0)
    note_fault(kExceptionUsageFault, SystemControlSpace::kCfsrInvstate, 0, "usage fault: execution in ARM state (INVSTATE)");
  else
    note_fault(kExceptionUsageFault, SystemControlSpace::kCfsrUndefinstr, 0, "usage fault: undefined instruction");
}

void CortexM3::Impl::end_run(RunEnd end) {
  if (end_) return;  // the first end stands
  end_ = std::move(end);
  pending_cost_ = 0;  // the instruction about to run does not
  uc_emu_stop(uc_);
}

RunEnd CortexM3::Impl::run() {
  m_.set_core(nullptr);
  // Power-on reset: SP from entry 0, PC from entry 1, thread mode on the main stack.
  set_reg(UC_ARM_REG_SP, image_.word(0));
  jump(image_.word(4));
  fallthrough_ = image_.word(4) & ~1u;
  m_.set_core(facade_);
  update_deadline();
  // Everything happens inside the hooks; the emulation returns only on a fault the
  // library reports as an error (a write to the flash), which escalates here, or at the end.
  while (!end_) {
    ++stats_.runs;
    const uc_err err = uc_emu_start(uc_, pc() | 1u, 0, 0, 0);
    cycles_ += pending_cost_;
    pending_cost_ = 0;
    if (unmapped_what_ != nullptr) {
      unmapped_access();
    } else if (err != UC_ERR_OK) {
      if (stop_ == Stop::None) {
        if (err == UC_ERR_INSN_INVALID)
          note_undefined();
        else
          note_fault(kExceptionBusFault, 0, 0, std::string("bus fault: ") + uc_strerror(err));
        stop_pc_ = pc();
      } else {
        stop_pc_ = instruction_pc_;
      }
    }
    if (!end_) after_stop();
  }
  m_.set_core(nullptr);
  return *end_;
}

CortexM3::CortexM3(Board& board, const FirmwareImage& image, Options options)
    : impl_(std::make_unique<Impl>(board, image, std::move(options))) {
  impl_->facade_ = this;
}

CortexM3::~CortexM3() { impl_->m_.set_core(nullptr); }

void CortexM3::exceptions_pending() { impl_->exceptions_pending(); }

RunEnd CortexM3::run() { return impl_->run(); }

CoreStatistics CortexM3::statistics() const {
  CoreStatistics s = impl_->stats_;
  s.cycles = impl_->cycles_;
  for (const auto& k : impl_->skippers_)
    if (k.loop().kind == WaitKind::Counting) s.spin_cycles_per_pass = k.cycles_per_pass();
  return s;
}
std::uint32_t CortexM3::core_clock_hz() const { return impl_->hz_; }
const std::vector<std::string>& CortexM3::notes() const { return impl_->notes_; }
const std::uint8_t* CortexM3::sram() const { return impl_->sram_.get(); }
void CortexM3::end_block_observers() {
  for (BlockObserver* o : impl_->options_.block_observers)
    o->run_ends(impl_->cycles_ + impl_->pending_cost_);
}

std::vector<StackDepth> CortexM3::stack_depths() const {
  return impl_->stacks_->measure([this](std::uint32_t a, std::span<std::uint8_t> out) { return impl_->read_memory(a, out); });
}

}  // namespace sim::cpu
