// Network addresses as rover-web compares them: a peer's address in one canonical text
// (so that one robot has one key), and address ranges in CIDR form for --robot-from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rover::web {

// An IPv4 or IPv6 address; an IPv4 address reached over IPv6 (::ffff:a.b.c.d) is IPv4.
struct IpAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Numeric address text only ("10.0.0.7", "::1", "::ffff:10.0.0.7"); no names.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The canonical text of an address ("127.0.0.2" for "::ffff:127.0.0.2"); `text` itself
// when it is not an address.
std::string canonical_address(std::string_view text);

// "192.168.1.0/24", "fd00::/8", or one address (a range of one).
class AddressRange {
 public:
  static std::optional<AddressRange> parse(std::string_view text);

  bool contains(const IpAddress& address) const;
  bool contains(std::string_view address_text) const;
  const std::string& text() const { return text_; }

 private:
  IpAddress base_;
  int prefix_bits_ = 0;
  std::string text_;
};

}  // namespace rover::web
