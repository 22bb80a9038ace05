// Address parsing with inet_pton and prefix matching over the address bytes.
#include "address_range.h"

#include <arpa/inet.h>

#include <cstring>

#include "query_value.h"

namespace rover::web {

// Turns numeric address text into bytes in network order and tests them against CIDR prefixes.
// Parsing, canonical text and range checks all go through this function, so an IPv4-mapped IPv6
// address is reduced to IPv4 before anything compares it.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string z{text};
  IpAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(a.bytes.data(), v6.s6_addr + 12, 4);
    return a;
  }
  a.v4 = false;
  std::memcpy(a.bytes.data(), v6.s6_addr, 16);
  return a;
}

std::string canonical_address(std::string_view text) {
  auto a = parse_ip_address(text);
  if (!a) return std::string{text};
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(a->v4 ? AF_INET : AF_INET6, a->bytes.data(), out, sizeof out);
  return out;
}

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
  std::string_view address = text;
  std::optional<std::int64_t> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    bits = parse_integer(text.substr(slash + 1), 0, 128);
    // The bounds alone cannot reject "-0", whose value is zero, so the sign is checked separately.
    if (!bits || text[slash + 1] == '-') return std::nullopt;
  }
  auto base = parse_ip_address(address);
  if (!base) return std::nullopt;
  const int width = base->v4 ? 32 : 128;
  AddressRange range;
  range.prefix_bits_ = bits ? static_cast<int>(*bits) : width;
  if (range.prefix_bits_ > width) return std::nullopt;
  range.base_ = *base;
  range.text_ = std::string{text};
  return range;
}

bool AddressRange::contains(const IpAddress& address) const {
  if (address.v4 != base_.v4) return false;
  int bits = prefix_bits_;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    // For /20, two whole bytes are compared, then four bits remain: 0xFF << 4, cut to a byte,
    // gives 0xF0. Masking both sides lets the base keep host bits. With /0 the loop never runs, so
    // every address of that family matches.
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((address.bytes[i] & mask) != (base_.bytes[i] & mask)) return false;
  }
  return true;
}

bool AddressRange::contains(std::string_view address_text) const {
  auto address = parse_ip_address(address_text);
  return address && contains(*address);
}

}  // namespace rover::web
