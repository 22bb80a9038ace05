// Route lookup: a handful of routes, so a linear search in registration order.
#include "http_router.h"

#include <algorithm>
#include <utility>

namespace rover::web {

// Routes are stored without a lock and dispatch reads them without one, so registration has to be
// finished before requests are dispatched from other threads.
void HttpRouter::route_async(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void HttpRouter::route(std::string method, std::string path, SyncHandler handler) {
  // The handler runs inside dispatch, on the calling thread, and its result is sent before
  // dispatch returns.
  route_async(std::move(method), std::move(path),
              [handler = std::move(handler)](const HttpRequest& request, Reply reply) { reply(handler(request)); });
}

void HttpRouter::route_prefix(std::string method, std::string prefix, SyncHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(prefix), true,
                          [handler = std::move(handler)](const HttpRequest& request, Reply reply) {
                            reply(handler(request));
                          }});
}

bool HttpRouter::matches(const Route& route, const std::string& path) const {
  // A plain text comparison: the prefix /img/ covers /img/a.png and /img/ itself, but /img without
  // its slash would also cover /imgs.
  return route.prefix ? path.starts_with(route.path) : path == route.path;
}

// The first route that fits both path and method wins, so an exact path must be registered before
// a prefix that covers it. Routes that fit by path alone are remembered for the 405.
void HttpRouter::dispatch(const HttpRequest& request, Reply reply) const {
  if (filter_) {
    // The filter's refusal comes before the lookup, so it also answers for paths that have no
    // route.
    if (std::optional<HttpResponse> refused = filter_(request)) return reply(std::move(*refused));
  }
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (!matches(route, request.path)) continue;
    if (route.method == request.method) return route.handler(request, std::move(reply));
    // An exact route and a prefix can both cover the path with the same method; Allow names it
    // once.
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
  }
  if (allowed.empty()) return reply(error_response(404, request.path));
  HttpResponse refused = error_response(405, request.path);
  std::string allow;
  for (const std::string& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
  refused.header("Allow", allow);
  reply(std::move(refused));
}

}  // namespace rover::web
