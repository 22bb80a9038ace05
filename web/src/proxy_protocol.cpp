/*
 * Recognises a proxy header at the front of a connection's bytes and reads the client's address
 * and port from it. parse_proxy_header picks the version by signature and calls parse_v1 or
 * parse_v2 only once that signature is whole, which both rely on. No state is kept between calls,
 * so after an incomplete result the bytes must be passed again from the first one, with more
 * behind them.
 */
#include "proxy_protocol.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "query_value.h"

namespace rover::web {

namespace {

constexpr std::string_view v1_signature = "PROXY ";
// The explicit length keeps the NUL inside the signature; without it the view would end after four
// characters.
constexpr std::string_view v2_signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t v1_max_length = 107;  // the protocol's own bound, CR LF included

// Whether `bytes` and `signature` agree as far as both go.
bool agrees(std::string_view bytes, std::string_view signature) {
  const std::size_t n = std::min(bytes.size(), signature.size());
  return bytes.substr(0, n) == signature.substr(0, n);
}

// Two spaces in a row give an empty field, which upsets the count parse_v1 checks. The views point
// into `line`.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

ProxyHeader parse_v1(std::string_view bytes) {
  auto end = bytes.find("\r\n");
  if (end == std::string_view::npos) {
    // With no line end within 107 bytes, more input cannot make the line valid, so waiting stops
    // here.
    return {bytes.size() >= v1_max_length ? ProxyHeader::Status::bad : ProxyHeader::Status::incomplete, 0, {}, 0};
  }
  if (end + 2 > v1_max_length) return {ProxyHeader::Status::bad, 0, {}, 0};
  auto parts = fields(bytes.substr(v1_signature.size(), end - v1_signature.size()));
  ProxyHeader header{ProxyHeader::Status::done, end + 2, {}, 0};
  // Tested before the field count, since whatever follows UNKNOWN is ignored.
  if (!parts.empty() && parts[0] == "UNKNOWN") return header;
  if (parts.size() != 5 || (parts[0] != "TCP4" && parts[0] != "TCP6")) return {ProxyHeader::Status::bad, 0, {}, 0};
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string{parts[1]}, ec);
  auto port = parse_integer(parts[3], 0, 65535);
  // The family word must match the address: TCP4 with an IPv6 address is bad.
  if (ec || !port || (parts[0] == "TCP4") != address.is_v4()) return {ProxyHeader::Status::bad, 0, {}, 0};
  header.address = address.to_string();
  header.port = static_cast<int>(*port);
  return header;
}

ProxyHeader parse_v2(std::string_view bytes) {
  if (bytes.size() < 16) return {ProxyHeader::Status::incomplete, 0, {}, 0};
  // Plain char may be signed; the cast keeps bytes from 0x80 up from turning negative in the
  // shifts.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // Bytes 14 and 15 hold the size of what follows the 16 fixed bytes, high byte first: 0x00 0x0C
  // gives 16 + 12 = 28.
  const std::size_t length = 16 + (std::size_t{byte(14)} << 8 | byte(15));
  if ((byte(12) >> 4) != 2) return {ProxyHeader::Status::bad, 0, {}, 0};
  if (bytes.size() < length) return {ProxyHeader::Status::incomplete, 0, {}, 0};
  ProxyHeader header{ProxyHeader::Status::done, length, {}, 0};
  const int command = byte(12) & 0x0F;  // 0: LOCAL, 1: PROXY
  if (command == 0) return header;
  if (command != 1) return {ProxyHeader::Status::bad, 0, {}, 0};
  const int family = byte(13) >> 4;  // 1: IPv4, 2: IPv6
  // Two 4-byte addresses and two 2-byte ports make 12, so the source port sits at 16 + 8 = 24. A
  // shorter block still ends as done, without an address.
  if (family == 1 && length >= 16 + 12) {
    boost::asio::ip::address_v4::bytes_type a{byte(16), byte(17), byte(18), byte(19)};
    header.address = boost::asio::ip::address_v4{a}.to_string();
    header.port = byte(24) << 8 | byte(25);
  } else if (family == 2 && length >= 16 + 36) {
    boost::asio::ip::address_v6::bytes_type a{};
    for (std::size_t i = 0; i < 16; ++i) a[i] = byte(16 + i);
    header.address = boost::asio::ip::address_v6{a}.to_string();
    header.port = byte(48) << 8 | byte(49);
  }
  // Another family (a Unix socket, unspecified): the connection stays the balancer's.
  return header;
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
  if (bytes.empty()) return {ProxyHeader::Status::incomplete, 0, {}, 0};
  if (agrees(bytes, v2_signature)) {
    return bytes.size() < v2_signature.size() ? ProxyHeader{ProxyHeader::Status::incomplete, 0, {}, 0} : parse_v2(bytes);
  }
  if (agrees(bytes, v1_signature)) {
    return bytes.size() < v1_signature.size() ? ProxyHeader{ProxyHeader::Status::incomplete, 0, {}, 0} : parse_v1(bytes);
  }
  return {};
}

}  // namespace rover::web
