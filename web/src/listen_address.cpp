// Parsing of --listen and the loopback test behind the token rule.
#include "listen_address.h"

#include <arpa/inet.h>

#include "query_value.h"

namespace rover::web {

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  // The last colon separates the port, so [::1]:8080 splits into [::1] and 8080.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_integer(text.substr(colon + 1), 0, 65535);
  // The minus is refused separately, because -0 lies within 0 to 65535.
  if (!port || text[colon + 1] == '-') return std::nullopt;
  if (host.front() == '[') {
    // Three characters at least, so empty brackets are refused.
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  return ListenAddress{std::string{host}, static_cast<int>(*port)};
}

bool is_loopback_host(std::string_view host) {
  // No name is looked up: any name but this exact spelling counts as not loopback.
  if (host == "localhost") return true;
  std::string text{host};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace rover::web
