// The framing of GDB's remote serial protocol: "$payload#cc" with a two-digit hexadecimal
// sum of the payload's bytes, '}' escaping '#', '$', '}' and '*' (the byte XOR 0x20),
// '+'/'-' acknowledgements, and the interrupt request 0x03 between packets. Also the hex
// encodings the packets carry (memory as byte pairs, registers little-endian).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::cpu::gdb {

// "$<payload>#cc", the payload escaped where it must be.
std::string frame(std::string_view payload);

// What the byte stream from the debugger carries, one item at a time.
struct Incoming {
  enum class Kind { Packet, BadPacket, Interrupt, Ack, Nack } kind;
  std::string payload;  // Packet: unescaped
};

class PacketReader {
 public:
  // Feeds bytes; complete items come out of next().
  void feed(std::string_view bytes);
  std::optional<Incoming> next();

 private:
  std::string buffer_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Pairs of hex digits; nullopt if the text is not that.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// A register's value as GDB sends it: little-endian bytes in hex.
std::string register_hex(std::uint32_t value);
std::optional<std::uint32_t> register_value(std::string_view hex);
// A hexadecimal number ("1a2b"); nullopt for anything else.
std::optional<std::uint32_t> parse_number(std::string_view text);

}  // namespace sim::cpu::gdb
