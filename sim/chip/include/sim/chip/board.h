// A powered-on LPC1768 as the rover carries it: the machine with its System Control Space,
// the clock and power block, pin connect, GPIO and the three UARTs mapped at their
// addresses, and the firmware's vector table bound. Devices plug into ports and pins.
#pragma once

#include <memory>

#include "sim/chip/gpio.h"
#include "sim/core/machine.h"
#include "sim/chip/pin_connect.h"
#include "sim/chip/serial_device.h"
#include "sim/chip/clock_power.h"
#include "sim/chip/system_control_space.h"
#include "sim/chip/uart.h"

namespace sim {

class Board {
 public:
  // Builds the chip on `m` (the process's machine by default) in its reset state.
  explicit Board(Machine& m = sim::machine());
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Machine& machine() { return m_; }
  SystemControlSpace& scs() { return scs_; }
  ClockAndPower& clock_power() { return clock_power_; }
  PinConnect& pin_connect() { return pincon_; }
  Gpio& gpio() { return gpio_; }
  // Ports 0, 1 and 3; any other number stops the run as unmodelled.
  Uart& uart(int port);

  // Plugs a device into port 0, 1 or 3.
  void attach(int port, SerialDevice& device) { uart(port).attach(&device); }
  // Tells `listener` of every level change of GPIO pin `port`.`pin`.
  void attach_pin(int port, int pin, PinListener& listener) { gpio_.add_listener(port, pin, listener); }

 private:
  Machine& m_;
  SystemControlSpace scs_;
  ClockAndPower clock_power_;
  PinConnect pincon_;
  Gpio gpio_;
  Uart uart0_;
  Uart uart1_;
  Uart uart3_;
};

}  // namespace sim
