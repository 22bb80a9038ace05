// Who may use the robot's paths. The Wi-Fi module sends a bare GET with at most a Host
// header. A browser always adds some of User-Agent, Accept, Accept-Encoding,
// Accept-Language and Connection: keep-alive, even on an <img> or a no-cors fetch that
// sends no Origin, Referer or Sec-Fetch-*; a page of another site (such an <img>, a
// DNS-rebinding name) must not be able to take a command or plant a report. Pure functions over the request's method, headers and
// peer address, so that any server core can ask them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address_range.h"

namespace rover::web {

using HeaderField = std::pair<std::string_view, std::string_view>;  // name, value

struct RobotRequest {
  std::string_view method;
  std::string_view peer;               // the connection's source address
  std::span<const HeaderField> headers;  // as received, any case
};

// Admitted (status 0), or the status and a one-line reason to answer with.
struct GuardVerdict {
  int status = 0;
  std::string reason;
  bool admitted() const { return status == 0; }
};

// The paths only the robot's module (and the telemetry client) uses.
bool is_robot_path(std::string_view path);

// What the robot's module sends besides the request line.
enum class RobotHeaders {
  host_only,  // the module as shipped: a header every browser sends is refused
  any,        // a module configured to send more: only Origin, Referer, Cookie, Sec-Fetch-Site are refused
};

class RobotRequestGuard {
 public:
  // `server_names`: the names a Host header may carry besides IP addresses and the loopback
  // names. `robot_from`: the addresses that may act as a robot; empty, any.
  RobotRequestGuard(std::vector<std::string> server_names, std::vector<AddressRange> robot_from,
                    RobotHeaders robot_headers = RobotHeaders::host_only);

  // Robot paths: GET only (HEAD and the rest change nothing: 405), a known Host or none,
  // no browser headers, a peer within --robot-from.
  GuardVerdict check_robot(const RobotRequest& request) const;
  // Every other path: a known Host or none (421), so a rebound name reaches nothing.
  GuardVerdict check_host(std::span<const HeaderField> headers) const;

  // A Host header's value: an IP address, a loopback name or a server name, port or not.
  bool host_is_known(std::string_view host) const;

 private:
  std::vector<std::string> server_names_;  // lower case, no trailing dot
  std::vector<AddressRange> robot_from_;
  RobotHeaders robot_headers_;
};

}  // namespace rover::web
