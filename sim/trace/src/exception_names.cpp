/*
 * Turns an exception number into display text by two table lookups, system exceptions first and
 * interrupts after them, and builds a numbered name where neither table has one.
 */
#include "sim/trace/exception_names.h"

#include <array>
#include <string_view>

#include "sim/core/machine.h"

namespace sim {

std::string exception_name(int exception) {
  static constexpr std::array<std::string_view, kFirstIrqException> kSystem = {
      "", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "", "", "", "",
      "SVCall", "DebugMonitor", "", "PendSV", "SysTick"};
  // LPC17xx interrupt numbers 0..8: the watchdog, the four timers, then the four UARTs.
  static constexpr std::array<std::string_view, 9> kIrq = {"WDT",   "TIMER0", "TIMER1", "TIMER2", "TIMER3",
                                                           "UART0", "UART1",  "UART2",  "UART3"};
  // An empty entry falls through: 7 gives a negative irq below and ends as "exception7".
  if (exception >= 0 && exception < kFirstIrqException && !kSystem[static_cast<std::size_t>(exception)].empty())
    return std::string(kSystem[static_cast<std::size_t>(exception)]);
  const int irq = exception - kFirstIrqException;
  // With the first interrupt at 16, exception 21 is irq 5, "UART0", and 30 is irq 14, "IRQ14".
  if (irq >= 0 && irq < static_cast<int>(kIrq.size())) return std::string(kIrq[static_cast<std::size_t>(irq)]);
  if (irq >= 0) return "IRQ" + std::to_string(irq);
  return "exception" + std::to_string(exception);
}

}  // namespace sim
