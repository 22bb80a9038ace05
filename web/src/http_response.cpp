// Response helpers and the shared one-shot answer.
#include "http_response.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace rover::web {

HttpResponse text_response(int status, std::string body, std::string content_type) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

HttpResponse error_response(int status, std::string_view path) {
  std::string message;
  switch (status) {
    case 400: message = "bad request"; break;
    case 404: message = "not found"; break;
    case 405: message = "method not allowed"; break;
    case 408: message = "request took too long"; break;
    case 413: message = "request body too large"; break;
    case 414: message = "request line too long"; break;
    case 431: message = "request headers too large"; break;
    case 500: message = "internal error"; break;
    case 503: message = "server busy, try again"; break;
    default: message = "error " + std::to_string(status); break;
  }
  // The trailing slash counts: /api/x gets {"error":"not found"} for 404, while /api itself gets
  // the plain line.
  if (path.starts_with("/api/")) {
    return text_response(status, nlohmann::json{{"error", message}}.dump(), "application/json");
  }
  return text_response(status, message + "\n");
}

// One State is shared by all copies of a Reply, so its destructor runs when the last copy goes.
// The destructor and the call operator claim the same flag with exchange, which returns the old
// value, so send runs at most once.
struct Reply::State {
  explicit State(Send s) : send(std::move(s)) {}
  ~State() {
    // No path is known here, so this 500 is plain text even for a request under /api/.
    if (!answered.exchange(true) && send) send(error_response(500, ""));
  }
  Send send;
  std::atomic<bool> answered{false};
};

Reply::Reply(Send send) : state_(std::make_shared<State>(std::move(send))) {}

void Reply::operator()(HttpResponse response) const {
  // The flag is set before send runs, so answered() can be true while the answer is still being
  // handed over. A default-constructed Reply has no state and ignores the call.
  if (state_ && !state_->answered.exchange(true) && state_->send) state_->send(std::move(response));
}

bool Reply::answered() const { return state_ && state_->answered; }

}  // namespace rover::web
