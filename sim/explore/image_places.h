// The places of the image the exploration needs, found by symbol: the transmit wait's poll
// primitive (where a task waits on a transmit-empty flag), the three flags and their ports,
// the exception entries, and a name for any address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu/firmware_image.h"

namespace sim::explore {

struct CodeRange {
  std::uint32_t begin = 0, end = 0;
  bool contains(std::uint32_t pc) const { return pc >= begin && pc < end; }
};

struct TransmitFlag {
  int port;
  std::uint32_t address;
  std::string name;
};

class ImagePlaces {
 public:
  explicit ImagePlaces(const cpu::FirmwareImage& image);

  // The transmit wait's poll primitive, which the wait calls between two reads of its flag.
  bool in_poll(std::uint32_t pc) const { return poll_.contains(pc); }
  const std::vector<TransmitFlag>& flags() const { return flags_; }
  const TransmitFlag* flag_at(std::uint32_t address) const;
  // The first instruction of an exception handler (from the vector table).
  bool handler_entry(std::uint32_t pc) const;
  // The function named `name` (its C++ name, as "UARTSend" or "MotorControl"), if any.
  std::optional<CodeRange> function(const std::string& name) const;
  // "UARTSend(unsigned long, unsigned char const*, unsigned long)+0x2c", or the hex address.
  std::string describe(std::uint32_t pc) const;

 private:
  struct Function {
    std::string name;  // demangled
    CodeRange range;
  };
  std::vector<Function> functions_;  // by address
  CodeRange poll_;
  std::vector<TransmitFlag> flags_;
  std::vector<std::uint32_t> handler_entries_;
};

}  // namespace sim::explore
