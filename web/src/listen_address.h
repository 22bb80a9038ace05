// The address rover-web listens on, and whether it is reachable only from this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rover::web {

struct ListenAddress {
  std::string host;  // as given, without IPv6 brackets
  int port = 0;      // 0 asks the system for a free port
};

// "HOST:PORT" or "[V6]:PORT"; nullopt when the text is not of that form.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// Loopback addresses (127.0.0.0/8, ::1, "localhost"): the only ones served without a token.
bool is_loopback_host(std::string_view host);

}  // namespace rover::web
