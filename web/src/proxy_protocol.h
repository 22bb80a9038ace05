// The PROXY protocol header (versions 1 and 2, as HAProxy and nginx's stream module send
// it) that a load balancer puts before a connection's first byte to say whose it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rover::web {

struct ProxyHeader {
  enum class Status {
    incomplete,  // the bytes so far may begin a header: read more
    none,        // they do not begin one: a plain HTTP request
    bad,         // they begin one that is malformed
    done,        // a whole header of `length` bytes
  };
  Status status = Status::none;
  std::size_t length = 0;
  // The client's address and port; empty for a header that names none (UNKNOWN, LOCAL:
  // the balancer's own check), whose connection stays the balancer's.
  std::string address;
  int port = 0;
};

ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace rover::web
