// Name-and-port to loopback-address map of the module model's HTTP client.
#include "sim/wifly/web_server_map.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace sim::wifly {
namespace {

// 'text' in single quotes, as rover-sim's messages quote what the user gave (built by appending: GCC 12 warns falsely on
// a literal + std::string&&).
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out.append(text);
  out += '\'';
  return out;
}

// Folds letter case for map keys. The lambda takes unsigned char because std::tolower is undefined
// for negative values, which a plain char may hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The value is read into an unsigned, wider than the result, so that 65536 is refused instead of
// wrapping to 0. The end check refuses trailing characters, as in "80x".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// A colon in the host marks an IPv6 address, and the brackets keep its colons apart from the
// port's: ::1 with 8080 gives "[::1]:8080", which parse_loopback_endpoint reads back.
std::string Endpoint::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<Endpoint> parse_loopback_endpoint(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Endpoint> {
    if (error != nullptr) *error = quoted(text) + ": " + why;
    return std::nullopt;
  };
  // The last colon is the separator, so "[::1]:8080" splits into "[::1]" and "8080".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("expected HOST:PORT, e.g. 127.0.0.1:8080");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail("the port must be a number from 1 to 65535");
  // localhost becomes a number here without asking a resolver, so the stored host is numeric in
  // every case.
  std::string numeric = lower(host) == "localhost" ? "127.0.0.1" : std::string(host);
  if (!is_loopback(numeric)) return fail("only loopback addresses (127.x.y.z, ::1, localhost) are allowed");
  return Endpoint{numeric, *port};
}

// A second entry for the same name and port replaces the first.
void WebServerMap::add(std::string name, std::uint16_t port, Endpoint endpoint) {
  entries_[{lower(name), port}] = std::move(endpoint);
}

std::optional<Endpoint> WebServerMap::lookup(std::string_view name, std::uint16_t port) const {
  const auto it = entries_.find({lower(name), port});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool WebServerMap::add_option(std::string_view value, std::string_view configured_name,
                              std::uint16_t configured_port, std::string* error) {
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) {
    auto endpoint = parse_loopback_endpoint(value, error);
    if (!endpoint) return false;
    add(std::string(configured_name), configured_port, *endpoint);
    return true;
  }
  const std::string_view server = value.substr(0, eq);
  const std::size_t colon = server.rfind(':');
  // A missing colon and a bad port both leave this empty, so they share one message with an empty
  // name.
  const auto port = colon == std::string_view::npos ? std::nullopt : parse_port(server.substr(colon + 1));
  if (!port || colon == 0) {
    if (error != nullptr) *error = quoted(value) + ": expected NAME:PORT=HOST:PORT";
    return false;
  }
  auto endpoint = parse_loopback_endpoint(value.substr(eq + 1), error);
  if (!endpoint) return false;
  add(std::string(server.substr(0, colon)), *port, *endpoint);
  return true;
}

}  // namespace sim::wifly
