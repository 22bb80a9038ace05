// The live event stream behind the operator page: every change is published once with a
// sequence number; each listener reads the events after the last one it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rover::web {

struct Event {
  std::uint64_t seq = 0;
  std::string type;  // "queue", "report", "heard", "telemetry"
  std::string data;  // one line of JSON
  std::string robot;  // the robot it is about; empty: every listener's (storage, telemetry)
};

class EventHub {
 public:
  // A fleet of thousands publishes thousands of events a second: a listener must not lag
  // behind the kept ones in a moment's stall.
  explicit EventHub(std::size_t keep = 8192) : keep_(keep) {}

  std::uint64_t publish(std::string type, std::string data, std::string robot = {});
  std::uint64_t last_seq() const;

  enum class Wait { events, timeout, lagged, closed };
  // Waits up to `timeout` for events after `after`; appends them to `out`. `lagged`
  // means some were already dropped and the listener must reload the whole state.
  Wait wait_after(std::uint64_t after, std::chrono::milliseconds timeout, std::vector<Event>& out);

  // Wakes every listener for good (server shutting down).
  void close();


  // `wake` is called after every publish and on close, on the publisher's thread, until
  // the id is unsubscribed; it must be quick and must not call back into the hub.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  void wake_all();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::size_t keep_;
  std::uint64_t seq_ = 0;
  bool closed_ = false;
  std::mutex wake_mutex_;  // apart from mutex_, so that a waker may read the hub
  std::map<std::uint64_t, std::function<void()>> wakers_;
  std::uint64_t next_waker_ = 1;
};

}  // namespace rover::web
