// The core's inside, shared by its files: the run and its hooks (cortex_m3.cpp), the
// exceptions (exceptions.cpp) and the memory map's windows and faults (memory_windows.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/cycle_costs.h"
#include "sim/cpu/data_reads.h"
#include "sim/cpu/flash_accelerator.h"
#include "sim/cpu/kernel_view.h"
#include "sim/cpu/semihosting.h"
#include "sim/cpu/spin_skip.h"

namespace sim::cpu {


inline constexpr std::uint32_t kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;
inline constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1, kExcReturnThreadMsp = 0xFFFFFFF9,
                        kExcReturnThreadPsp = 0xFFFFFFFD;
inline constexpr std::uint32_t kXpsrAligned = 1u << 9;
inline constexpr std::uint32_t kXpsrThumb = 1u << 24;
inline constexpr std::uint32_t kControlSpsel = 1u << 1;
inline constexpr std::uint8_t kPowerOnRamFill = 0xA5;  // the kernel's stack fill: untouched stack shows
inline constexpr std::uint32_t kPage = 0x1000;

// The library's exception numbers as its interrupt hook reports them.
// A return through EXC_RETURN comes as 3 (a branch to it) or 8 (a load of it).
inline constexpr std::uint32_t kExcpUndefined = 1, kExcpSvc = 2, kExcpExceptionExit = 3, kExcpBkpt = 7,
                        kExcpExceptionExitLoad = 8;

inline constexpr int kExceptionMemManage = 4, kExceptionBusFault = 5, kExceptionUsageFault = 6;
inline constexpr const char* kReadUnmapped = "read of";
inline constexpr const char* kWriteUnmapped = "write to";
inline constexpr const char* kFetchUnmapped = "instruction fetch from";
// The library's numbers of the faults it raises itself (its EXCP_*).
inline constexpr std::uint32_t kExcpNocp = 17, kExcpInvstate = 18, kExcpUnaligned = 22, kExcpDivByZero = 23;

enum class Stop { None, ExceptionReturn, Svc, Bkpt, Fault };

struct BlockInfo {
  std::uint32_t cycles = 0;
  std::uint16_t size = 0;  // 0: not yet seen
  std::uint8_t loop = 0;   // 1 + index of the skippable loop whose head this is
  std::uint8_t idle = 0;   // a `b .`
  std::uint8_t probe = 0;  // kProbeEntry or kProbeReturn of the timed function
};
inline constexpr std::uint8_t kProbeEntry = 1, kProbeReturn = 2;

inline std::uint64_t ns_from_cycles(std::uint64_t cycles, std::uint32_t hz) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(cycles) * 1'000'000'000u) / hz);
}

inline std::uint64_t cycles_from_ns_ceil(std::uint64_t ns, std::uint32_t hz) {
  const auto scaled = static_cast<unsigned __int128>(ns) * hz;
  return static_cast<std::uint64_t>((scaled + 999'999'999u) / 1'000'000'000u);
}


class CortexM3::Impl final : public CoreAccess {
 public:
  struct Window {
    Impl* core;
    std::uint32_t base;
    std::uint32_t size;  // the model's register block
    // ClockControl: LPC_SC, the core clock and the flash timing may change; Dwt: the core's own.
    enum class Kind { Peripheral, ClockControl, Dwt } kind;
  };
  // A fault an instruction raised, taken once the library has returned.
  struct Fault {
    int exception = kExceptionHardFault;  // MemManage, BusFault or UsageFault
    std::uint32_t cfsr_bits = 0;
    std::uint32_t address = 0;  // for MMFAR or BFAR, when its VALID bit is among cfsr_bits
    std::string cause;
  };

  Impl(Board& board, const FirmwareImage& image, Options options);
  ~Impl() {
    m_.set_system_reset_hook(nullptr);
    m_.set_unmodelled_place(nullptr);
    if (uc_ != nullptr) uc_close(uc_);
  }

  RunEnd run();
  // The run ends at the current boundary: the library is asked to stop before the next
  // instruction, and every hook returns without more effect.
  void end_run(RunEnd end) override;
  // Nothing to do at once: the library cannot stop cleanly inside a register access (it
  // would re-run the instructions before it), so the next block's start looks.
  void exceptions_pending() {}
  bool exception_due() {
    if (!m_.enabled_pending()) return false;
    if (!masks_known_) {
      sync_masks();
      masks_known_ = true;
    }
    return m_.exception_to_take() >= 0;
  }
  // Whether the machine holds BASEPRI, PRIMASK and FAULTMASK as the registers are now: they
  // change only by MSR or CPS (flagged per instruction), by the core's own exception entry,
  // return and reset (each starts a new block) or by a debugger, so they are read again at
  // a block's start and after those, not at every instruction.
  bool masks_known_ = false;

  Board& board_;
  Machine& m_;
  const FirmwareImage& image_;
  Options options_;
  uc_engine* uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::unique_ptr<std::uint8_t[]> sram_;
  std::vector<Window> windows_;
  std::vector<BlockInfo> blocks_;
  CycleCosts costs_;
  FlashAccelerator accelerator_;
  std::unique_ptr<Semihosting> semihosting_;
  std::vector<SkippableLoop> loops_;
  std::vector<LoopSkipper> skippers_;
  LoopSkipper idle_skipper_{SkippableLoop{"b .", WaitKind::Polling, 0, -1, -1, 1}};
  std::vector<std::string> notes_;
  CoreStatistics stats_;
  std::unique_ptr<KernelView> kernel_;
  std::unique_ptr<StackWatch> stacks_;
  std::uint32_t running_task_ = 0;
  void task_switch_check();
  bool reset_requested_ = false;
  void system_reset();
  struct TimedCall {
    bool open = false;
    std::uint32_t argument = 0, return_to = 0;
    std::uint64_t entered = 0;
  } timed_call_;
  void at_probe(std::uint32_t address, std::uint8_t probe);

  // Time: cycles since power-on; virtual time is base_ns_ + (cycles_ - base_cycles_) / hz_.
  std::uint64_t cycles_ = 0;
  std::uint64_t base_cycles_ = 0;
  Nanos base_ns_ = 0;
  std::uint32_t hz_ = ClockAndPower::kIrcHz;
  std::uint64_t deadline_ = ~std::uint64_t{0};  // a block starting at or after this stops the core
  std::uint32_t pending_cost_ = 0;              // cycles of the block now executing
  std::uint32_t fallthrough_ = 0;               // where the last block ends: no refill to go on there

  InstructionCore* facade_ = nullptr;  // what the machine calls when an exception is pending
  Stop stop_ = Stop::None;
  std::uint32_t stop_pc_ = 0;
  std::optional<RunEnd> end_;  // set: the run ends, run() returns it
  Fault fault_;
  void note_fault(int exception, std::uint32_t cfsr_bits, std::uint32_t address, std::string cause);
  void raise_fault(const Fault& fault, std::uint32_t at);
  void note_undefined();
  const char* unmapped_what_ = nullptr;
  std::uint32_t unmapped_address_ = 0;

  Nanos now_ns() const { return base_ns_ + ns_from_cycles(cycles_ - base_cycles_, hz_); }
  void sync_time() { m_.run_until(now_ns()); }
  void update_deadline() {
    const Nanos due = m_.next_due();
    if (due == ~Nanos{0}) {
      deadline_ = ~std::uint64_t{0};
      return;
    }
    deadline_ = due <= base_ns_ ? base_cycles_ : base_cycles_ + cycles_from_ns_ceil(due - base_ns_, hz_);
  }
  void follow_clock() {
    const std::uint32_t hz = board_.clock_power().cclk_hz();
    if (hz != hz_) {
      base_ns_ = now_ns();
      base_cycles_ = cycles_;
      hz_ = hz;
    }
    board_.scs().set_core_clock(hz_);
    accelerator_.set_timing(board_.clock_power().flashcfg(), hz_);
  }

  std::uint32_t reg(int r) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
  }
  void set_reg(int r, std::uint32_t v) { uc_reg_write(uc_, r, &v); }
  // Several registers in one call into the library (each call has its own cost), in order.
  void read_registers(std::span<const int> ids, std::span<std::uint32_t> out) {
    void* at[16];
    for (std::size_t i = 0; i < ids.size(); ++i) at[i] = &out[i];
    uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), at, static_cast<int>(ids.size()));
  }
  void write_registers(std::span<const int> ids, std::span<const std::uint32_t> values) {
    const void* at[16];
    for (std::size_t i = 0; i < ids.size(); ++i) at[i] = &values[i];
    uc_reg_write_batch(uc_, const_cast<int*>(ids.data()), const_cast<void* const*>(at), static_cast<int>(ids.size()));
  }
  std::uint32_t pc() { return reg(UC_ARM_REG_PC); }
  // Goes on at `address` in Thumb state; inside a hook the library abandons the block it
  // was about to run and continues there.
  void jump(std::uint32_t address) { set_reg(UC_ARM_REG_PC, address | 1u); }

  bool in_sram(std::uint32_t address, std::uint32_t length) const {
    return address >= kSramBase && address - kSramBase <= kSramSize && length <= kSramSize - (address - kSramBase);
  }
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
    const auto n = static_cast<std::uint32_t>(out.size());
    if (in_sram(address, n)) {
      std::memcpy(out.data(), sram_.get() + (address - kSramBase), n);
      return true;
    }
    if (address < kFlashSize && n <= kFlashSize - address) {
      std::memcpy(out.data(), flash_.data() + address, n);
      return true;
    }
    return false;
  }
  std::uint32_t sram_word(std::uint32_t address) const {
    std::uint32_t v;
    std::memcpy(&v, sram_.get() + (address - kSramBase), 4);
    return v;
  }
  void set_sram_word(std::uint32_t address, std::uint32_t v) {
    std::memcpy(sram_.get() + (address - kSramBase), &v, 4);
  }
  // Any RAM of the chip: the local SRAM or the two AHB SRAM banks (exception frames).
  bool in_ahb_sram(std::uint32_t address, std::uint32_t length) const {
    return address >= kAhbSramBase && address - kAhbSramBase <= kAhbSramSize &&
           length <= kAhbSramSize - (address - kAhbSramBase);
  }
  bool in_ram(std::uint32_t address, std::uint32_t length) const {
    return in_sram(address, length) || in_ahb_sram(address, length);
  }
  std::uint32_t ram_word(std::uint32_t address) {
    if (in_sram(address, 4)) return sram_word(address);
    std::uint32_t v = 0;
    uc_mem_read(uc_, address, &v, 4);
    return v;
  }
  void set_ram_word(std::uint32_t address, std::uint32_t v) {
    if (in_sram(address, 4)) return set_sram_word(address, v);
    uc_mem_write(uc_, address, &v, 4);
  }
  // The handler of `exception`, from the table VTOR points at.
  std::uint32_t vector(int exception);
  // DWT: CYCCNT (memory_windows.cpp).
  bool cyccnt_enabled_ = false;
  std::uint32_t cyccnt_base_ = 0;
  std::uint64_t cyccnt_since_ = 0;
  std::uint32_t cyccnt();
  std::uint32_t dwt_read(std::uint32_t offset);
  void dwt_write(std::uint32_t offset, std::uint32_t value);

  // The block's cycles and kind, learnt the first time it runs (again when its size differs).
  const BlockInfo& block(std::uint32_t address, std::uint32_t size) {
    if (address >= kFlashSize || size > kFlashSize - address) [[unlikely]]
      return block_outside(address, size);
    BlockInfo& b = blocks_[address / 2];
    if (b.size != size) [[unlikely]]
      learn_block(b, address, size);
    return b;
  }
  const BlockInfo& block_outside(std::uint32_t address, std::uint32_t size);
  void learn_block(BlockInfo& b, std::uint32_t address, std::uint32_t size);
  void at_loop_head(std::size_t index);

  void sync_masks() {
    int regs[3] = {UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK};
    std::uint32_t values[3] = {0, 0, 0};
    void* out[3] = {&values[0], &values[1], &values[2]};
    uc_reg_read_batch(uc_, regs, out, 3);
    m_.sync_masks(static_cast<std::uint8_t>(values[0]), (values[1] & 1) != 0, (values[2] & 1) != 0);
  }
  void disturb_skippers() {
    for (auto& s : skippers_) s.disturb();
    idle_skipper_.disturb();
  }
  void enter_exception(int exception, std::uint32_t return_address);
  void take_exceptions(std::uint32_t return_address);
  void skip_idle();
  void exception_return(std::uint32_t exc_return);
  // Tells the person running "<what>: <cause> at pc ... (t=...)<then>".
  void tell_at(std::string_view what, const std::string& cause, std::uint32_t pc, std::string_view then);
  void escalate(const std::string& cause, std::uint32_t pc);
  // Executes nothing more: the devices run until nothing is due, then the run ends (its
  // callers return at once).
  void lockup(const std::string& cause, std::uint32_t pc);
  void unmapped_access();
  [[noreturn]] void beyond_model(const char* what, std::uint32_t address);
  [[noreturn]] void stop_unmodelled(const char* block, const std::string& what, std::uint32_t value);
  [[noreturn]] void stop_at_register(const char* block, const std::string& what, std::uint32_t address);
  void after_stop();
  void map_windows();  // the peripheral blocks as MMIO (memory_windows.cpp)

  static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);

  // --- the block observers (block_observer.h) ---
  void tell_block_observers(std::uint32_t address, std::uint32_t size) {
    for (BlockObserver* o : options_.block_observers) o->block_runs(address, size, cycles_, *this);
  }
  void tell_waits_skipped(std::uint32_t address, std::uint64_t skipped) {
    for (BlockObserver* o : options_.block_observers) o->waits_skipped(address, cycles_, skipped, *this);
  }

  // --- the instruction boundaries, and the observer (core_observer.h) ---
  std::uint32_t instruction_pc_ = 0;  // the instruction now executing
  CoreObserver* observer_ = nullptr;
  bool pc_written_ = false;
  std::uint32_t block_start_ = 0;
  // Code runs from the flash, the local SRAM and the AHB SRAM banks, and is costed and
  // checked alike in each. Every halfword has a slot in the instruction tables: the flash's
  // at address / 2 (what the fast path indexes), then the local SRAM's, then the AHB SRAM's.
  static constexpr std::uint32_t kFlashSlots = kFlashSize / 2;
  static constexpr std::uint32_t kCodeSlots = (kFlashSize + kSramSize + kAhbSramSize) / 2;
  static constexpr std::uint32_t kNoSlot = ~0u;
  std::uint32_t code_slot(std::uint32_t address, std::uint32_t size) const {
    if (address < kFlashSize && size <= kFlashSize - address) return address / 2;
    if (in_sram(address, size)) return (kFlashSize + (address - kSramBase)) / 2;
    if (in_ahb_sram(address, size)) return (kFlashSize + kSramSize + (address - kAhbSramBase)) / 2;
    return kNoSlot;
  }
  // The code's bytes from `address` to the end of its memory (none outside code memory).
  std::span<const std::uint8_t> code_bytes(std::uint32_t address) const {
    if (address < kFlashSize) return std::span(flash_.data() + address, kFlashSize - address);
    if (in_sram(address, 0)) return std::span(sram_.get() + (address - kSramBase), kSramSize - (address - kSramBase));
    if (in_ahb_sram(address, 0))
      return std::span(ahb_sram_.get() + (address - kAhbSramBase), kAhbSramSize - (address - kAhbSramBase));
    return {};
  }
  // Per halfword of RAM, the bytes its table entries were learnt from: the instruction and
  // the one before it (whose kind its cost depends on). Code written at run time is
  // translated again by the library, and learnt again here when those bytes differ.
  std::uint64_t ram_code_key(std::uint32_t address) const;
  void follow_ram_code(std::uint32_t address, std::uint32_t slot);
  void forget_instruction(std::uint32_t slot) {
    if ((instructions_[slot] & kDataChecked) != 0) free_data_reads_.push_back(read_details_[slot]);
    instructions_[slot] = 0;
    word_kinds_[slot] = 0;
    operand_timed_.erase(slot);
  }
  // Per slot, what the boundary hook needs of the instruction there, found the first time
  // it runs: its cycles (low byte; 0: not yet costed) and what it is.
  std::vector<std::uint16_t> instructions_;
  static constexpr std::uint16_t kItShift = 8, kItMask = 0x7u << kItShift;  // an IT: how many it covers
  static constexpr std::uint16_t kWritesMasks = 1u << 11;                    // MSR, CPS
  static constexpr std::uint16_t kWordChecked = 1u << 12;                    // unaligned_word_access looks at it
  static constexpr std::uint16_t kOperandTimed = 1u << 13;                   // multiply long, divide
  // Data reads from the flash, charged to the accelerator's data buffer at the boundary
  // (the library would call back on every load of any memory to report them). Per slot,
  // read_details_ holds a literal load's address (kFlashLiteral: one read, in the flash) or
  // the index of any other read in data_reads_ (kDataChecked).
  static constexpr std::uint16_t kFlashLiteral = 1u << 14;
  static constexpr std::uint16_t kDataChecked = 1u << 15;
  std::vector<std::uint32_t> read_details_;
  std::vector<DataRead> data_reads_;
  std::uint32_t keep_data_read(const DataRead& read) {
    if (free_data_reads_.empty()) {
      data_reads_.push_back(read);
      return static_cast<std::uint32_t>(data_reads_.size() - 1);
    }
    const std::uint32_t index = free_data_reads_.back();
    free_data_reads_.pop_back();
    data_reads_[index] = read;
    return index;
  }
  void charge_reads(std::uint16_t info, std::uint32_t slot, std::uint32_t address) {
    if ((info & kFlashLiteral) != 0)
      pending_cost_ += accelerator_.data_read(read_details_[slot]);
    else
      charge_data_read(data_reads_[read_details_[slot]], address);
  }
  [[gnu::noinline]] void charge_data_read(const DataRead& read, std::uint32_t address);
  // Those timed by their operands, by slot: which and the registers (found once).
  std::unordered_map<std::uint32_t, CycleCosts::OperandTiming> operand_timed_;
  // The cycles the instruction in `slot` takes beyond what the table holds, by its operands now.
  std::uint32_t operand_extra_cycles(std::uint32_t slot) {
    const auto it = operand_timed_.find(slot);
    if (it == operand_timed_.end()) return 0;
    const CycleCosts::OperandTiming& t = it->second;
    return CycleCosts::operand_cycles(t.kind, reg(UC_ARM_REG_R0 + t.rn), reg(UC_ARM_REG_R0 + t.rm)) -
           CycleCosts::least_cycles(t.kind);
  }
  bool masks_written_ = false;  // the instruction now executing is an MSR or CPS
  std::uint16_t instruction_info(std::uint32_t address, std::uint32_t size, std::uint32_t slot) {
    const std::uint16_t info = instructions_[slot];
    return info != 0 ? info : learn_instruction(address, size, slot);
  }
  std::uint16_t learn_instruction(std::uint32_t address, std::uint32_t size, std::uint32_t slot);
  std::uint32_t instruction_cost(std::uint32_t address, std::uint32_t size);
  // Per slot: 0 not yet seen, else kWordSeen with the flags of what
  // unaligned_word_access checks (word_bases_ and word_offsets_ give the address); only
  // kWordSeen (kWordPlain) is nothing to check.
  static constexpr std::uint8_t kWordSeen = 1, kWordAligned = 2, kExclusiveLoad = 4, kExclusiveStore = 8;
  static constexpr std::uint8_t kWordPlain = kWordSeen;
  std::uint8_t word_kind(std::uint32_t address, std::uint32_t slot);
  std::vector<std::uint8_t> word_kinds_;
  std::vector<std::uint8_t> word_bases_;
  std::vector<std::int16_t> word_offsets_;
  bool unaligned_word_access(std::uint32_t address, std::uint32_t slot);
  // The local exclusive monitor as far as the library cannot keep it: an exception entry or
  // return clears it (ARMv7-M A3.4.4), the library's own state does not see them.
  bool monitor_open_ = true;
  int moved_base_ = -1;  // the base register of a STREX made to fail, until it has run
  std::uint32_t moved_base_value_ = 0;
  void fail_exclusive_store(int base_register);
  void restore_moved_base() {
    if (moved_base_ < 0) return;
    set_reg(moved_base_, moved_base_value_);
    moved_base_ = -1;
  }
  // Instructions still to run in the IT block under way. The library keeps the IT state to
  // itself inside a block (xPSR does not show it there), so the core counts from the IT.
  int it_left_ = 0;
  void follow_it_block(std::uint32_t address);
  void start_instruction_block(std::uint32_t address, std::uint32_t size);
  static void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  [[gnu::noinline]] void at_boundary(std::uint32_t address, std::uint32_t size);
  static void on_data(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* user);
  // CoreAccess
  std::uint32_t read_register(CoreRegister r) override;
  void write_register(CoreRegister r, std::uint32_t value) override;
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
  Nanos now() override { return now_ns(); }
  bool in_handler() override { return (reg(UC_ARM_REG_IPSR) & 0x1FF) != 0; }
  static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* user);
  static bool on_unmapped(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                          void* user);
  static bool on_flash_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                             void* user);
  static std::uint64_t on_mmio_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void on_mmio_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);

  // Apart from the members the boundary hook reads at every instruction: RAM code's own.
  std::unique_ptr<std::uint8_t[]> ahb_sram_;
  std::vector<std::uint64_t> ram_code_;         // the bytes each RAM slot was learnt from
  std::vector<std::uint32_t> free_data_reads_;  // of instructions in RAM since rewritten
};

}  // namespace sim::cpu
