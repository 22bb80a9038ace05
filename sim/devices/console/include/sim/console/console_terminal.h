// The debug console on port 3: a terminal that records every byte the firmware prints,
// passes each one on to a sink as it arrives (standard output in rover-sim), and can type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/chip/serial_device.h"

namespace sim {

class ConsoleTerminal final : public SerialDevice {
 public:
  using Sink = std::function<void(std::uint8_t)>;
  // The rate the terminal is set to.
  static constexpr std::uint32_t kBaud = 115200;

  ConsoleTerminal() = default;
  // `keep`: whether received() keeps every byte; a long run that only passes them on does not.
  explicit ConsoleTerminal(Sink sink, bool keep = true) : sink_(std::move(sink)), keep_(keep) {}

  void attach(SerialLine& line) override { line_ = &line; }
  void on_byte_from_chip(std::uint8_t byte) override;
  std::uint32_t receive_baud() const override { return kBaud; }

  // Everything received so far, byte for byte (empty when not kept).
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }
  // Sends characters to the chip as a person typing them would, back to back.
  void type(std::string_view text);
  SerialLine* line() const { return line_; }

 private:
  Sink sink_;
  SerialLine* line_ = nullptr;
  bool keep_ = true;
  std::string received_;
};

}  // namespace sim
