// What a route answers: a status, headers and a body, or a body produced over time (the
// event stream); and the one-shot `Reply` through which it answers, at once or later from
// any thread (after a commit, say).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rover::web {

// A body that is sent as it comes, over a connection that stays open until either side
// ends it. The server asks `poll` for more whenever the source called the `wake` it was
// given, and at least every `poll_interval`; `poll` must not block. The server calls
// every member on one connection's context, one at a time; `wake` itself may be called
// from any thread, any number of times, and after the stream has ended.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  virtual void start(std::function<void()> wake) = 0;
  enum class Poll { more, ended };
  // Appends what is ready to `out` (possibly nothing).
  virtual Poll poll(std::string& out) = 0;
  virtual std::chrono::milliseconds poll_interval() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and Content-Length
  std::shared_ptr<StreamBody> stream;                         // set: `body` is ignored
  bool close = false;                                         // the connection ends after this answer

  HttpResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

HttpResponse text_response(int status, std::string body, std::string content_type = "text/plain");

// The answer the server gives for an error that no route described: a short line of
// text, or {"error": "..."} for paths under /api/.
HttpResponse error_response(int status, std::string_view path);

// A route's one answer. Call it once, now or later, from any thread; copies share the
// one answer, the first call gives it and later calls do nothing. When the last copy goes
// without an answer, the server answers 500, so a request is never left hanging. Once the
// server has stopped or the peer has gone, answering does nothing.
class Reply {
 public:
  using Send = std::function<void(HttpResponse)>;
  Reply() = default;
  explicit Reply(Send send);

  void operator()(HttpResponse response) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rover::web
