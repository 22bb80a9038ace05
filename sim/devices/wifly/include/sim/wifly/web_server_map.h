// Where the module model's HTTP client really connects: a map from the server name and
// port that the firmware configures to an address on this machine's loopback interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sim::wifly {

struct Endpoint {
  std::string host;  // a numeric loopback address: 127.x.y.z or ::1
  std::uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:8080", "[::1]:8080"
  bool operator==(const Endpoint&) const = default;
};

// Parses "HOST:PORT" ("localhost", "127.0.0.1", "[::1]"). Only loopback addresses are
// accepted: the simulator never reaches another machine. On failure returns nullopt and
// puts a message for the user into *error.
std::optional<Endpoint> parse_loopback_endpoint(std::string_view text, std::string* error);

class WebServerMap {
 public:
  inline static const Endpoint kDefaultEndpoint{"127.0.0.1", 8080};

  void add(std::string name, std::uint16_t port, Endpoint endpoint);
  // The name is compared without regard to case, as DNS does.
  std::optional<Endpoint> lookup(std::string_view name, std::uint16_t port) const;
  bool empty() const { return entries_.empty(); }

  // Applies one --web-server value: "HOST:PORT" maps the configured server (name and
  // port) there; "NAME:PORT=HOST:PORT" maps any other server name. Returns false and sets
  // *error on a bad value.
  bool add_option(std::string_view value, std::string_view configured_name, std::uint16_t configured_port,
                  std::string* error);

 private:
  std::map<std::pair<std::string, std::uint16_t>, Endpoint> entries_;
};

}  // namespace sim::wifly
