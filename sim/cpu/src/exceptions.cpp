// Exceptions as the core takes them: entry with its stacking (and a late arrival during
// it), return through EXC_RETURN with tail-chaining, faults with their status registers,
// escalation to HardFault and lock-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core_impl.h"

namespace sim::cpu {

void CortexM3::Impl::enter_exception(int exception, std::uint32_t return_address) {
  monitor_open_ = true;  // exception entry clears the local monitor
  // What the stacking reads, in one call into the library.
  enum { kIpsr, kControl, kSp, kXpsr, kR0, kR1, kR2, kR3, kR12, kLr, kRead };
  static constexpr int kRegs[kRead] = {UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP, UC_ARM_REG_XPSR,
                                       UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2, UC_ARM_REG_R3,
                                       UC_ARM_REG_R12,  UC_ARM_REG_LR};
  std::uint32_t v[kRead] = {};
  read_registers(kRegs, v);
  const std::uint32_t ipsr = v[kIpsr] & 0x1FF;
  const std::uint32_t control = v[kControl];
  const bool handler_mode = ipsr != 0;
  const bool on_psp = !handler_mode && (control & kControlSpsel) != 0;
  std::uint32_t sp = v[kSp];
  std::uint32_t xpsr = v[kXpsr] & ~0x1FFu;
  xpsr |= ipsr;
  if ((sp & 4) != 0) {
    sp -= 4;
    xpsr |= kXpsrAligned;
  }
  sp -= 32;
  if (!in_ram(sp, 32)) {
    lockup("stacking outside the RAM", return_address);
    return;
  }
  for (std::uint32_t i = 0; i < 6; ++i) set_ram_word(sp + 4 * i, v[kR0 + i]);
  set_ram_word(sp + 24, return_address & ~1u);
  set_ram_word(sp + 28, xpsr | (1u << 24));
  const std::uint32_t lr = handler_mode ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp;
  if (on_psp) {
    // The frame on PSP, then the handler on MSP.
    static constexpr int kWrite[] = {UC_ARM_REG_SP, UC_ARM_REG_CONTROL, UC_ARM_REG_LR};
    const std::uint32_t w[] = {sp, control & ~kControlSpsel, lr};
    write_registers(kWrite, w);
  } else {
    static constexpr int kWrite[] = {UC_ARM_REG_SP, UC_ARM_REG_LR};
    const std::uint32_t w[] = {sp, lr};
    write_registers(kWrite, w);
  }
  cycles_ += kEntryCycles;
  // Late arrival: an exception of higher priority that became pending during the stacking
  // is the one whose vector is fetched; the first stays pending and tail-chains after it.
  int taken = exception;
  if (m_.next_due() <= now_ns()) {
    sync_time();
    update_deadline();
    const int late = m_.exception_to_take();
    if (late >= 0 && late != exception && m_.is_pending(exception) &&
        (m_.priority(late) & 0xF8) < (m_.priority(exception) & 0xF8))
      taken = late;
  }
  set_reg(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(taken));
  jump(vector(taken));
  m_.activate_exception(taken);
  ++stats_.exceptions;
  fallthrough_ = pc();
  disturb_skippers();
}

std::uint32_t CortexM3::Impl::vector(int exception) {
  const std::uint32_t at = board_.scs().vtor() + 4 * static_cast<std::uint32_t>(exception);
  if (at + 4 <= kFlashSize) {
    std::uint32_t v;
    std::memcpy(&v, flash_.data() + at, 4);
    return v;
  }
  if (in_ram(at, 4)) return ram_word(at);
  lockup("vector table read outside the flash and RAM (VTOR)", at);
  return 0;  // the run has ended: nothing runs from there
}

// A fault of the instruction at `at`: its status recorded, then its own handler if SHCSR
// enables it and its priority may preempt; else HardFault, FORCED (ARMv7-M B1.5.7).
void CortexM3::Impl::raise_fault(const Fault& fault, std::uint32_t at) {
  auto& scs = board_.scs();
  scs.record_fault(fault.cfsr_bits, fault.address);
  sync_masks();
  const bool own = fault.exception != kExceptionHardFault && scs.fault_enabled(fault.exception) &&
                   (m_.priority(fault.exception) & 0xF8) < m_.execution_priority();
  if (!own) {
    scs.record_hard_fault(SystemControlSpace::kHfsrForced);
    escalate(fault.cause, at);
    return;
  }
  sync_time();
  char fields[256];
  std::snprintf(fields, sizeof fields, "\"cause\":\"%s\",\"pc\":%u", fault.cause.c_str(), at);
  m_.trace("halt", fields);
  tell_at("the core faulted", fault.cause, at, "; its handler runs");
  m_.set_pending(fault.exception);
  enter_exception(fault.exception, at);
}

void CortexM3::Impl::take_exceptions(std::uint32_t return_address) {
  sync_time();
  sync_masks();
  // One entry: a second exception that may preempt this one is taken at the handler's
  // first block, as a late arrival would be.
  const int e = m_.exception_to_take();
  if (e >= 0) enter_exception(e, return_address);
}

void CortexM3::Impl::exception_return(std::uint32_t exc_return) {
  const int active = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
  if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp && exc_return != kExcReturnThreadPsp) {
    raise_fault(Fault{kExceptionUsageFault, SystemControlSpace::kCfsrInvpc, 0, "usage fault: invalid EXC_RETURN"},
                exc_return);
    return;
  }
  m_.deactivate_exception(active);
  monitor_open_ = true;  // so does the return, tail-chained or not
  // Every return but NMI's clears FAULTMASK (ARMv7-M B1.5.8).
  if (active != kExceptionNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
  sync_masks();
  const int next = m_.exception_to_take();
  if (next >= 0) {
    // Tail-chain: the frame stays; the next handler returns through the same EXC_RETURN.
    sync_time();
    set_reg(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(next));
    set_reg(UC_ARM_REG_LR, exc_return);
    jump(vector(next));
    m_.activate_exception(next);
    cycles_ += kTailChainCycles;
    ++stats_.exceptions;
    fallthrough_ = pc();
    disturb_skippers();
    return;
  }
  const bool to_psp = exc_return == kExcReturnThreadPsp;
  const bool to_thread = exc_return != kExcReturnHandler;
  std::uint32_t sp = to_psp ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_MSP);
  if (!in_ram(sp, 32)) {
    lockup("unstacking outside the RAM", sp);
    return;
  }
  std::uint32_t frame[8];
  for (std::uint32_t i = 0; i < 8; ++i) frame[i] = ram_word(sp + 4 * i);
  const std::uint32_t xpsr = frame[7];
  const std::uint32_t stacked_ipsr = xpsr & 0x1FF;
  if (to_thread != (stacked_ipsr == 0)) {
    raise_fault(Fault{kExceptionUsageFault, SystemControlSpace::kCfsrInvpc, 0,
                      "usage fault: EXC_RETURN does not match the stacked mode"},
                frame[6]);
    return;
  }
  sp += 32 + ((xpsr & kXpsrAligned) != 0 ? 4 : 0);
  // The unstacking in one call into the library, in the order the registers must take it:
  // the stack pointer before CONTROL selects it, the PC last.
  int ids[12] = {UC_ARM_REG_R0,
                 UC_ARM_REG_R1,
                 UC_ARM_REG_R2,
                 UC_ARM_REG_R3,
                 UC_ARM_REG_R12,
                 UC_ARM_REG_LR,
                 to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP,
                 UC_ARM_REG_XPSR,
                 UC_ARM_REG_IPSR};
  std::uint32_t values[12] = {frame[0],    frame[1], frame[2], frame[3], frame[4], frame[5], sp, xpsr & ~kXpsrAligned,
                              stacked_ipsr};
  int n = 9;
  if (to_psp) {
    ids[n] = UC_ARM_REG_CONTROL;
    values[n++] = reg(UC_ARM_REG_CONTROL) | kControlSpsel;
  }
  ids[n] = UC_ARM_REG_PC;
  values[n++] = frame[6] | 1u;
  write_registers(std::span<const int>(ids, static_cast<std::size_t>(n)),
                  std::span<const std::uint32_t>(values, static_cast<std::size_t>(n)));
  cycles_ += kReturnCycles;
  fallthrough_ = frame[6] & ~1u;
  disturb_skippers();
  if (to_psp) task_switch_check();
}

// Back on a task's stack: another task than before means a switch, traced as the host
// port traces it (the one left with its state, then the one now running).
void CortexM3::Impl::task_switch_check() {
  if (!kernel_->available()) return;
  const std::uint32_t tcb = kernel_->current_task();
  if (tcb == running_task_ || tcb == 0) return;
  stacks_->task_running(tcb);
  if (m_.tracing()) {
    sync_time();
    char fields[96];
    if (running_task_ != 0) {
      std::snprintf(fields, sizeof fields, "\"name\":\"%s\",\"state\":\"%s\"", kernel_->name(running_task_).c_str(),
                    kernel_->state(running_task_));
      m_.trace("task", fields);
    }
    std::snprintf(fields, sizeof fields, "\"name\":\"%s\",\"state\":\"running\"", kernel_->name(tcb).c_str());
    m_.trace("task", fields);
  }
  running_task_ = tcb;
}

void CortexM3::Impl::tell_at(std::string_view what, const std::string& cause, std::uint32_t at, std::string_view then) {
  char line[384];
  std::snprintf(line, sizeof line, "%.*s: %s at pc 0x%08X (t=%llu ns)%.*s", static_cast<int>(what.size()), what.data(),
                cause.c_str(), at, static_cast<unsigned long long>(m_.now()), static_cast<int>(then.size()), then.data());
  options_.tell(line);
}

void CortexM3::Impl::escalate(const std::string& cause, std::uint32_t at) {
  const int active = m_.active_exception();
  if (active == kExceptionHardFault || active == kExceptionNmi) {
    lockup(cause, at);
    return;
  }
  sync_time();
  char fields[256];
  std::snprintf(fields, sizeof fields, "\"cause\":\"%s\",\"pc\":%u", cause.c_str(), at);
  m_.trace("halt", fields);
  tell_at("the core halted", cause, at, "; HardFault runs");
  enter_exception(kExceptionHardFault, at);
}

void CortexM3::Impl::lockup(const std::string& cause, std::uint32_t at) {
  sync_time();
  char fields[256];
  std::snprintf(fields, sizeof fields, "\"cause\":\"lockup: %s\",\"pc\":%u", cause.c_str(), at);
  m_.trace("halt", fields);
  tell_at("the core locked up", cause, at, "");
  // A locked-up core executes nothing more; the devices go on until the end.
  for (Nanos due = m_.next_due(); due != ~Nanos{0}; due = m_.next_due()) m_.run_until(due);
  end_run(RunEnd{RunEnd::Cause::kLockedUp, 0, "the core is locked up and nothing more is due: the run ends"});
}

}  // namespace sim::cpu
