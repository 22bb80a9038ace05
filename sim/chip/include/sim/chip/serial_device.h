// How a device meets its serial line. The UART model owns the line's timing: it hands
// the device each byte from the chip at the end of its frame, as the device's own receiver
// took it at the device's rate (sim/line_receiver.h), and frames the device's bytes to the
// chip back to back at the rate the driver programmed.
#pragma once

#include <cstdint>
#include <string_view>

#include "sim/core/machine.h"

namespace sim {

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Queues bytes to the chip; each reaches the receive FIFO one character time after it
  // starts, the first starting now or when the line is free.
  virtual void send_to_chip(std::string_view bytes) = 0;
  // The next byte sent to the chip arrives with a framing error (a line fault).
  virtual void inject_framing_error() = 0;
  // One 10-bit frame at the line's current rate.
  virtual Nanos char_time() const = 0;
  // Virtual time at which everything queued so far will have reached the chip.
  virtual Nanos idle_at() const = 0;
};

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // Called once when the device is plugged into its line.
  virtual void attach(SerialLine& line) = 0;
  // A byte from the chip, at the end of its frame. A byte the device's receiver took with
  // a framing error does not come; one it took with wrong bits comes as it took it.
  virtual void on_byte_from_chip(std::uint8_t byte) = 0;
  // The rate at which the device's receiver samples the line (8N1). 0: every byte comes as
  // sent, whatever the chip's rate (for test peers that only record).
  virtual std::uint32_t receive_baud() const { return 0; }
};

// Anything wired to a GPIO pin that wants to see its level change (the module's reset).
class PinListener {
 public:
  virtual ~PinListener() = default;
  virtual void on_pin_level(int port, int pin, bool high) = 0;
};

}  // namespace sim
