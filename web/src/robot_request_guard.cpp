// The robot paths' admission rules.
#include "robot_request_guard.h"

#include <algorithm>
#include <cctype>

#include "protocol/firmware_paths.h"

namespace rover::web {

namespace {

// Decides from a request's method, headers and peer address whether it may proceed, and answers
// with a status and reason if not. `check_robot` runs the method check, then `check_host`, then
// the header rules and the peer's address range; the first rule that fails gives the verdict.
// `check_host` serves alone for other paths and relies on `host_is_known`. The settings are fixed
// at construction and the checks only read them.
std::string lower(std::string_view text) {
  std::string out{text};
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because `std::equal` reads as many characters of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the same characters, so it lives no longer than the header it came
// from.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Collects each field of that name, not just the first, so that callers can notice repeated
// headers.
std::vector<std::string_view> values_of(std::span<const HeaderField> headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) out.push_back(trim(v));
  }
  return out;
}

bool is_present(std::span<const HeaderField> headers, std::string_view name) {
  // Presence alone counts: a header with an empty value is still present.
  return std::any_of(headers.begin(), headers.end(), [&](const HeaderField& h) { return same_name(h.first, name); });
}

// A host name, an address and a port are printable ASCII; anything else (a byte 0xFF)
// names no host and must not reach a message as text.
bool printable_ascii(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: signed they are negative, unsigned they
  // exceed 0x7F.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Whether a comma-separated header value lists `token`, in any case.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // "close, Keep-Alive" is split into "close" and " Keep-Alive"; the second matches after
    // trimming. Without a comma, `substr` takes the whole rest.
    if (same_name(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Names that resolve to this machine without asking DNS, which nobody else can point at it.
bool is_loopback_name(std::string_view name) {
  // Compares exactly, so the name must already be lower case and without a trailing dot.
  return name == "localhost" || name == "localhost.localdomain" || name == "ip6-localhost" ||
         name == "ip6-loopback" || name.ends_with(".localhost");
}

// The host part of a Host value: "name", "name:80", "1.2.3.4:80", "[::1]:80".
std::string_view host_part(std::string_view value) {
  // The brackets go first because an IPv6 address contains colons itself: in "[::1]:80" the
  // bracket closes at 4, leaving "::1". An unclosed one gives an empty host, which `host_is_known`
  // refuses.
  if (value.starts_with('[')) {
    auto close = value.find(']');
    return close == std::string_view::npos ? std::string_view{} : value.substr(1, close - 1);
  }
  auto colon = value.find(':');
  return colon == std::string_view::npos ? value : value.substr(0, colon);
}

}  // namespace

bool is_robot_path(std::string_view path) {
  return path.starts_with(protocol::kFirmwarePathPrefix) || path.starts_with("/rest/");
}

RobotRequestGuard::RobotRequestGuard(std::vector<std::string> server_names, std::vector<AddressRange> robot_from,
                                     RobotHeaders robot_headers)
    : robot_from_(std::move(robot_from)), robot_headers_(robot_headers) {
  for (const std::string& name : server_names) {
    // Names are stored in the form `host_is_known` reduces a Host value to; a name left empty is
    // dropped.
    std::string n = lower(name);
    while (n.ends_with('.')) n.pop_back();
    if (!n.empty()) server_names_.push_back(std::move(n));
  }
}

bool RobotRequestGuard::host_is_known(std::string_view value) const {
  value = trim(value);
  if (value.empty()) return true;  // HTTP/1.1 allows an empty Host: it names nothing
  std::string_view host = host_part(value);
  // A value such as ":80" has a port but no host, unlike an empty Host.
  if (host.empty()) return false;
  if (parse_ip_address(host)) return true;
  std::string name = lower(host);
  while (name.ends_with('.')) name.pop_back();
  // "Rover.Example.:80" has become "rover.example" by now, so case, final dot and port do not
  // matter.
  if (is_loopback_name(name)) return true;
  return std::find(server_names_.begin(), server_names_.end(), name) != server_names_.end();
}

GuardVerdict RobotRequestGuard::check_host(std::span<const HeaderField> headers) const {
  auto hosts = values_of(headers, "Host");
  // With two Host headers it would be unclear which one counts, so neither is looked at.
  if (hosts.size() > 1) return {400, "more than one Host header"};
  // Comes before the name check, whose reason quotes the value. A request without Host passes all
  // three tests.
  if (!hosts.empty() && !printable_ascii(hosts.front())) return {400, "a Host header that is not a host name"};
  if (!hosts.empty() && !host_is_known(hosts.front())) {
    return {421, "this server does not answer to the name '" + std::string{hosts.front()} +
                     "' (start rover-web with --server-name for it)"};
  }
  return {};
}

GuardVerdict RobotRequestGuard::check_robot(const RobotRequest& request) const {
  if (request.method != "GET") return {405, "the robot's paths answer GET only"};
  if (GuardVerdict host = check_host(request.headers); !host.admitted()) return host;
  for (std::string_view browser_header : {"Origin", "Referer", "Cookie"}) {
    if (is_present(request.headers, browser_header)) {
      return {403, "a request with " + std::string{browser_header} + " comes from a browser, not the robot"};
    }
  }
  // These headers are refused only in this mode; the `Origin`, `Referer` and `Cookie` test above
  // and the `Sec-Fetch-Site` test below apply in both.
  if (robot_headers_ == RobotHeaders::host_only) {
    // Headers a browser sends on every request, an <img> with no referrer included.
    for (std::string_view browser_header : {"User-Agent", "Accept", "Accept-Language", "Accept-Encoding"}) {
      if (is_present(request.headers, browser_header)) {
        return {403, "a request with " + std::string{browser_header} +
                         " is not the robot's module, which sends at most Host (--robot-headers any allows it)"};
      }
    }
    for (std::string_view connection : values_of(request.headers, "Connection")) {
      // `Connection` is judged by its tokens, not its presence: "close" is accepted.
      if (has_token(connection, "keep-alive")) {
        return {403, "a request with Connection: keep-alive is not the robot's module, which sends at most Host "
                     "(--robot-headers any allows it)"};
      }
    }
  }
  for (std::string_view site : values_of(request.headers, "Sec-Fetch-Site")) {
    // "none" is a typed address and "same-origin" this server's own page; anything else
    // was sent by a page of another site.
    if (!same_name(site, "none") && !same_name(site, "same-origin")) {
      return {403, "a request sent by a page of another site is not the robot's"};
    }
  }
  // With a list configured, a peer that does not parse as an address is refused as well.
  if (!robot_from_.empty()) {
    auto peer = parse_ip_address(request.peer);
    bool allowed = peer && std::any_of(robot_from_.begin(), robot_from_.end(),
                                       [&](const AddressRange& r) { return r.contains(*peer); });
    if (!allowed) return {403, "address " + std::string{request.peer} + " may not act as a robot (--robot-from)"};
  }
  return {};
}

}  // namespace rover::web
