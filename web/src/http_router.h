// Which route answers a request: exact paths and path prefixes, each for one method.
// A path that exists under another method answers 405 with Allow; any other, 404. HEAD
// is a method like any other here: it reaches only the routes registered for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http_request.h"
#include "http_response.h"

namespace rover::web {

class HttpRouter {
 public:
  // Answers through the Reply, at once or later.
  using Handler = std::function<void(const HttpRequest&, Reply)>;
  // Answers at once.
  using SyncHandler = std::function<HttpResponse(const HttpRequest&)>;

  void route_async(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, SyncHandler handler);
  // Every path that starts with `prefix` (which should end in '/').
  void route_prefix(std::string method, std::string prefix, SyncHandler handler);

  // A check every request passes before any route: it answers in the route's stead (a
  // refusal) or lets the request through (nullopt).
  using Filter = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  void set_filter(Filter filter) { filter_ = std::move(filter); }

  void dispatch(const HttpRequest& request, Reply reply) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  bool matches(const Route& route, const std::string& path) const;
  std::vector<Route> routes_;
  Filter filter_;
};

}  // namespace rover::web
