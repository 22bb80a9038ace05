/*
 * Turns a periodic timer event into a hang verdict at an instruction boundary. The event only
 * raises a flag; the next boundary takes it, tests for a halt, then for silence, and then opens a
 * short span of boundaries in which the poll is sought. Counters per port carry the evidence of a
 * stuck flag from one check to the next.
 */
#include "hang_watchdog.h"

#include <cstdio>

namespace sim::explore {

void HangWatchdog::start() { board_.machine().schedule_in(kCheckEvery, &HangWatchdog::on_check, this); }

void HangWatchdog::on_check(void* self, std::uint64_t) {
  auto& w = *static_cast<HangWatchdog*>(self);
  w.check_due_ = true;
  w.board_.machine().schedule_in(kCheckEvery, &HangWatchdog::on_check, self);
}

std::optional<Hang> HangWatchdog::check(std::uint32_t pc, cpu::CoreAccess& core) {
  if (check_due_) {
    check_due_ = false;
    // Tested before the silence, so that a halted core is reported with its cause and not as
    // quiet.
    if (const auto& cause = capture_.halt()) return Hang{"halt", "the core halted: " + *cause};
    const Nanos now = core.now();
    // Strictly later: with a limit of 13 s and the last byte at 2 s, a check at 15.00 s passes and
    // one at 15.01 s reports.
    if (now > capture_.last_activity() + quiet_limit_) {
      char text[96];
      std::snprintf(text, sizeof text, "no byte on any line and no task switch for %.3f s",
                    static_cast<double>(now - capture_.last_activity()) / 1e9);
      return Hang{"quiet", text};
    }
    look_for_poll_ = kLookForPoll;
  }
  return check_poll(pc, core);
}

std::optional<Hang> HangWatchdog::check_poll(std::uint32_t pc, cpu::CoreAccess& core) {
  if (!places_.in_poll(pc) || core.in_handler()) {
    // Each boundary outside the poll uses up one of the 64; at the last, every count is dropped,
    // so "in a row" starts afresh.
    if (--look_for_poll_ == 0) stuck_checks_.fill(0);  // no task in the wait at this check
    return std::nullopt;
  }
  look_for_poll_ = 0;
  // Bit 0 of LR marks Thumb state and is no part of the return address.
  const auto address = flag_load_address(core.read_register(cpu::CoreRegister::Lr) & ~1u, core);
  const TransmitFlag* flag = address ? places_.flag_at(*address) : nullptr;
  for (const auto& f : places_.flags())
    if (&f != flag) stuck_checks_[static_cast<std::size_t>(f.port)] = 0;
  if (flag == nullptr) return std::nullopt;
  auto& stuck = stuck_checks_[static_cast<std::size_t>(flag->port)];
  std::uint8_t value = 1;
  core.read_memory(flag->address, std::span(&value, 1));
  Machine& m = board_.machine();
  const int irq = Uart::config_of(flag->port).irq;
  // A pending interrupt counts only while it is enabled, since otherwise it cannot run to set the
  // flag.
  const bool can_change =
      board_.uart(flag->port).transmit_empty_coming() || (m.is_pending(kFirstIrqException + irq) && m.irq_enabled(irq));
  if ((value & 1) != 0 || can_change) {
    stuck = 0;
    return std::nullopt;
  }
  if (++stuck < 2) return std::nullopt;
  return Hang{"stuck-poll", "the task waits for " + flag->name + ", which reads 0 while nothing pending can set it (port " +
                                std::to_string(flag->port) +
                                "'s transmitter is idle and no transmit-empty interrupt is coming)"};
}

std::optional<std::uint32_t> flag_load_address(std::uint32_t pc, cpu::CoreAccess& core) {
  std::uint8_t code[4] = {};
  if (!core.read_memory(pc, std::span(code, 4))) return std::nullopt;
  const unsigned first = code[0] | unsigned{code[1]} << 8u, second = code[2] | unsigned{code[3]} << 8u;
  const auto base = [&](unsigned n) { return core.read_register(static_cast<cpu::CoreRegister>(n)); };
  // For example 0x7843 is LDRB R3, [R0, #1]: the base is R0 and the offset 1.
  if ((first >> 11) == 0b01111) {  // LDRB Rt, [Rn, #imm5]
    return base((first >> 3) & 7u) + ((first >> 6) & 31u);
  }
  if ((first & 0xFFF0u) == 0xF890u) {  // LDRB.W Rt, [Rn, #imm12]
    const unsigned rn = first & 0xFu;
    if (rn == 15) return std::nullopt;
    return base(rn) + (second & 0xFFFu);
  }
  return std::nullopt;
}

}  // namespace sim::explore
