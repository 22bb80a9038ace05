// One LPC17xx UART (16550-style) and the serial line behind it: the registers with their
// shared offsets and read side effects, the 16-byte receive FIFO with overrun, interrupt
// identification in priority order, and line timing from the programmed divisor and the
// peripheral clock. Every byte on the line is traced at the end of its frame.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sim/chip/line_receiver.h"
#include "sim/core/machine.h"
#include "sim/chip/serial_device.h"
#include "sim/chip/clock_power.h"
#include "sim/chip/pin_connect.h"

namespace sim {

class Uart final : public Peripheral, public SerialLine {
 public:
  static constexpr std::uint32_t kSize = 0x4000;
  static constexpr std::size_t kFifoDepth = 16;

  // Where a port sits on the chip: its number, base, interrupt, power bit, clock field.
  struct Config {
    int port;
    std::uint32_t base;
    int irq;
    int pconp_bit;
    int pclksel_register;
    int pclksel_field;
  };
  static Config config_of(int port);  // ports 0, 1, 2, 3

  Uart(Machine& m, ClockAndPower& clock_power, Config config);
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  // Peripheral
  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

  // SerialLine
  void send_to_chip(std::string_view bytes) override;
  void inject_framing_error() override { framing_error_next_ = true; }
  Nanos char_time() const override;
  Nanos idle_at() const override;

  // Plugs a device into the line (one at a time; nullptr unplugs). A device with a rate of
  // its own gets the chip's bytes through a receiver at that rate, sends its bytes at that
  // rate, and the chip's receiver samples them at the chip's rate.
  void attach(SerialDevice* device);
  // The device's crystal off its nominal rate by this much, in percent (both its receiver
  // and its transmitter); traced when not 0.
  void set_device_clock_error(double percent);
  // The pin connect block whose selection routes TXD and RXD to the line (the board's);
  // without one the pins count as selected.
  void set_pins(const PinConnect* pins) { pins_ = pins; }
  // Whether a pin of this port's TXD (RXD) is given that function in PINSEL.
  bool tx_routed() const;
  bool rx_routed() const;
  double device_clock_error() const { return device_clock_error_; }
  // The device's actual rate (0 for a device without one).
  double device_baud() const;

  int port() const { return config_.port; }
  std::uint32_t divisor() const { return (std::uint32_t{dlm_} << 8) | dll_; }
  // FDR's fields: the rate is PCLK / (16 * divisor * (1 + DIVADDVAL / MULVAL)).
  std::uint32_t divaddval() const { return fdr_ & 0x0F; }
  std::uint32_t mulval() const { return fdr_ >> 4; }
  std::uint32_t pclk_hz() const { return clock_power_.pclk_hz(config_.pclksel_register, config_.pclksel_field); }
  // Line rate in baud that the divisor and the peripheral clock give.
  double baud() const;
  std::uint32_t ier() const { return ier_; }
  std::uint8_t lcr() const { return lcr_; }
  std::size_t rx_fifo_level() const { return rx_fifo_.size(); }
  bool transmitter_idle() const { return !shifting_ && tx_fifo_.empty(); }
  // Whether a transmit-empty interrupt is still to come or waiting to be identified: a
  // byte in the transmitter, or the identification raised and the interrupt enabled.
  bool transmit_empty_coming() const { return (ier_ & 2u) != 0 && (shifting_ || !tx_fifo_.empty() || thre_pending_); }
  // The device's bytes that reach an idle line start this much later from now on (the
  // interrupt-point exploration shifts the device events with it; 0 by default).
  void set_device_latency(Nanos latency) { device_latency_ = latency; }

 private:
  struct RxEntry {
    std::uint8_t byte;
    std::uint8_t errors;  // LSR error bits that belong to this byte (PE, FE, BI)
  };
  static void on_tx_frame_end(void* self, std::uint64_t generation);
  static void on_thre_delay(void* self, std::uint64_t generation);
  static void on_rx_frame_end(void* self, std::uint64_t generation);
  static void on_rx_timeout(void* self, std::uint64_t generation);
  static void on_device_decision(void* self, std::uint64_t generation);

  void check_powered(std::uint32_t offset) const;
  std::uint8_t line_status() const;
  std::uint32_t identification() const;
  void update_irq();
  void start_next_tx();
  void start_next_rx();
  void rx_activity();
  void latch_top_errors();
  void trace_byte(const char* dir, std::uint8_t byte);
  void start_frame(std::uint8_t byte);
  void decide_for_device();
  void trace_receive_error(const ReceivedByte& r, const char* dir, std::uint32_t baud);
  void check_rate() const;
  double bit_ns() const;
  Nanos device_char_time() const;
  void make_device_receiver();
  LineReceiver& chip_receiver();
  void decide_for_chip();
  void take_from_line(const ReceivedByte& r);
  static void on_chip_decision(void* self, std::uint64_t generation);
  Nanos char_time_for(std::uint32_t frame_bits) const;
  Nanos thre_delay() const;
  std::uint32_t frame_bits() const;

  Machine& m_;
  ClockAndPower& clock_power_;
  Config config_;
  std::string name_;
  SerialDevice* device_ = nullptr;
  const PinConnect* pins_ = nullptr;
  bool frame_on_line_ = true;  // the frame in the shift register reaches the TXD pin
  std::optional<LineReceiver> device_receiver_;  // the device's own, when it has a rate
  std::uint64_t decision_generation_ = 0;
  double device_clock_error_ = 0;
  std::optional<LineReceiver> chip_receiver_;  // the chip's, sampling a rated device's bytes
  std::uint64_t chip_decision_generation_ = 0;

  // Registers
  std::uint8_t dll_ = 1, dlm_ = 0;
  std::uint32_t ier_ = 0;
  std::uint8_t lcr_ = 0, scr_ = 0, fcr_ = 0, ter_ = 0x80;
  std::uint8_t rx_trigger_ = 1;
  std::uint32_t fdr_ = 0x10;

  // Receiver
  std::deque<RxEntry> rx_fifo_;
  std::uint8_t lsr_errors_ = 0;  // OE, PE, FE, BI latched until LSR is read
  bool cti_ = false;
  std::uint64_t cti_generation_ = 0;
  std::deque<RxEntry> line_to_chip_;  // bytes the device queued, not yet arrived
  bool rx_busy_ = false;
  Nanos rx_line_free_at_ = 0;
  bool framing_error_next_ = false;
  Nanos device_latency_ = 0;

  // Transmitter
  std::deque<std::uint8_t> tx_fifo_;
  bool shifting_ = false;
  std::uint8_t shift_byte_ = 0;
  std::uint64_t tx_generation_ = 0;
  Nanos tx_free_at_ = 0;
  bool thre_pending_ = false;     // transmit-empty identification raised
  bool held_two_ = false;         // the holding FIFO held two bytes since the last THRE event
  std::uint64_t thre_generation_ = 0;
};

}  // namespace sim
