// Waits for an outcome that arrives by callback, for callers that answer synchronously.
#pragma once

#include <future>
#include <memory>

namespace rover::web {

// `start` receives the callback to hand on; the result it is called with is returned.
// The callback owns the promise, so it may outlive this call's frame safely.
template <class Result, class Start>
Result wait_for_outcome(Start&& start) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  start([promise](const Result& result) { promise->set_value(result); });
  return future.get();
}

}  // namespace rover::web
