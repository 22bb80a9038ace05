// A request as the routes see it, whatever HTTP library read it off the wire: method,
// target split into a decoded path and query parameters, headers, the peer's address and
// the body. Routes depend on this and on http_response.h only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rover::web {

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  bool has(std::string_view name) const;
  // The first value of `name`, or "" when there is none.
  std::string get(std::string_view name) const;
  std::size_t size() const { return fields_.size(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query parameters, percent-decoded, in order; a key may repeat.
class QueryParams {
 public:
  void add(std::string key, std::string value) { params_.emplace_back(std::move(key), std::move(value)); }
  bool has(std::string_view key) const;
  // The first value of `key`, or "" when there is none.
  std::string get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent: "/Telvora/status.php?statusmotor=3"
  std::string path;    // the target's path, percent-decoded: "/Telvora/status.php"
  QueryParams query;
  HttpHeaders headers;
  int version = 11;    // 10 for HTTP/1.0 (and for a bare request line), 11 for HTTP/1.1
  // The request line had no version ("GET /path", as the Wi-Fi module sends without
  // its header option); it is served as HTTP/1.0 without headers.
  bool bare_request_line = false;
  std::string peer;    // the peer's IP address as text: "127.0.0.2", "::1"
  int peer_port = 0;
  std::string body;

  bool has_param(std::string_view key) const { return query.has(key); }
  std::string param(std::string_view key) const { return query.get(key); }
  bool has_header(std::string_view name) const { return headers.has(name); }
  std::string header(std::string_view name) const { return headers.get(name); }
};

// Splits an origin-form or absolute-form target into its decoded path and query
// parameters. False when the target is not a valid URI reference (bad percent-escapes and
// the like); `path` and `query` are then left empty.
bool split_target(std::string_view target, std::string& path, QueryParams& query);

}  // namespace rover::web
