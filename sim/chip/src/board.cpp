/*
 * Assembles the chip: the constructor builds each peripheral on one machine, maps it at its base
 * address, lends the pin connect block to GPIO and the UARTs, and installs the vector table last.
 */
#include "sim/chip/board.h"

#include "sim/core/vectors.h"

namespace sim {

// Members initialise in declaration order, so clock_power_ is complete before the UARTs take their
// reference to it.
Board::Board(Machine& m)
    : m_(m),
      scs_(m),
      clock_power_(m),
      pincon_(m),
      gpio_(m),
      uart0_(m, clock_power_, Uart::config_of(0)),
      uart1_(m, clock_power_, Uart::config_of(1)),
      uart3_(m, clock_power_, Uart::config_of(3)) {
  m.map(SystemControlSpace::kBase, SystemControlSpace::kSize, scs_);
  m.map(ClockAndPower::kBase, ClockAndPower::kSize, clock_power_);
  m.map(PinConnect::kBase, PinConnect::kSize, pincon_);
  m.map(Gpio::kBase, Gpio::kSize, gpio_);
  gpio_.set_pins(pincon_);
  for (Uart* u : {&uart0_, &uart1_, &uart3_}) {
    m.map(Uart::config_of(u->port()).base, Uart::kSize, *u);
    u->set_pins(&pincon_);
  }
  install_vector_table(m);
}

Uart& Board::uart(int port) {
  switch (port) {
    case 0: return uart0_;
    case 1: return uart1_;
    case 3: return uart3_;
    default: m_.unmodelled("board", "serial port without a model", static_cast<std::uint32_t>(port));
  }
}

}  // namespace sim
