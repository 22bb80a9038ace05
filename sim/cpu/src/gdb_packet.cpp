/*
 * Packs and unpacks packets of the GDB remote protocol and the hex text inside them. Outgoing
 * payloads go through frame. Incoming bytes are appended with PacketReader::feed in whatever
 * pieces they arrive, and next takes out one item per call until the rest is empty or incomplete.
 * The hex helpers keep two notations apart: register values in the target's byte order and plain
 * numbers with the highest digit first.
 */
#include "sim/cpu/gdb_packet.h"

#include <cstdio>

namespace sim::cpu::gdb {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string frame(std::string_view payload) {
  std::string out = "$";
  unsigned sum = 0;
  for (char c : payload) {
    // These characters have a meaning in the protocol, so they go out as '}' and the character XOR
    // 0x20: '#' (0x23) becomes '}' and 0x03. The checksum covers the escaped form.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out.push_back('}');
      sum += static_cast<unsigned char>('}');
      c = static_cast<char>(c ^ 0x20);
    }
    out.push_back(c);
    sum += static_cast<unsigned char>(c);
  }
  out.push_back('#');
  out.push_back(kDigits[(sum >> 4) & 15]);
  out.push_back(kDigits[sum & 15]);
  return out;
}

void PacketReader::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<Incoming> PacketReader::next() {
  while (!buffer_.empty()) {
    const char c = buffer_.front();
    // Ctrl-C comes as a bare byte outside a packet; within one it is part of the payload.
    if (c == '\x03') {
      buffer_.erase(0, 1);
      return Incoming{Incoming::Kind::Interrupt, {}};
    }
    if (c == '+' || c == '-') {
      buffer_.erase(0, 1);
      return Incoming{c == '+' ? Incoming::Kind::Ack : Incoming::Kind::Nack, {}};
    }
    if (c != '$') {
      buffer_.erase(0, 1);  // noise between packets
      continue;
    }
    const auto hash = buffer_.find('#');
    // Both checksum digits must be there: "$g#6" stays in the buffer, "$g#67" is complete.
    if (hash == std::string::npos || hash + 2 >= buffer_.size()) return std::nullopt;  // not all here yet
    const std::string_view raw(buffer_.data() + 1, hash - 1);
    unsigned sum = 0;
    for (char b : raw) sum += static_cast<unsigned char>(b);
    const int hi = hex_digit(buffer_[hash + 1]), lo = hex_digit(buffer_[hash + 2]);
    Incoming item{Incoming::Kind::Packet, {}};
    if (hi < 0 || lo < 0 || static_cast<unsigned>(hi * 16 + lo) != (sum & 0xFF)) {
      item.kind = Incoming::Kind::BadPacket;
    } else {
      // Unescaped after the checksum test, which is over the bytes as sent. A '}' at the very end
      // has nothing to escape and is kept.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '}' && i + 1 < raw.size()) {
          item.payload.push_back(static_cast<char>(raw[++i] ^ 0x20));
        } else {
          item.payload.push_back(raw[i]);
        }
      }
    }
    // Takes away '$', the payload, '#' and two digits. A bad packet goes too, since its sender
    // will repeat it.
    buffer_.erase(0, hash + 3);
    return item;
  }
  return std::nullopt;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Odd length or a wrong digit gives nullopt; empty text is valid and gives an empty vector.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Lowest byte first, as the little-endian target stores it: 0x12345678 becomes "78563412".
std::string register_hex(std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(std::span(b, 4));
}

std::optional<std::uint32_t> register_value(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>((*bytes)[0]) | (static_cast<std::uint32_t>((*bytes)[1]) << 8) |
         (static_cast<std::uint32_t>((*bytes)[2]) << 16) | (static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  // Eight digits fill 32 bits, so the shift below loses nothing. "1f" gives 31.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

}  // namespace sim::cpu::gdb
