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
#include <string_view>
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
  // The same for an event about `robot`, built and kept only while a listener follows that
  // robot or every robot: what nobody follows could never be read (a listener starts after
  // the last event, and loads the state itself), and in a fleet of thousands nearly every
  // robot's events are such. `data` runs under the hub's lock. 0: none was published.
  template <class Data>
  std::uint64_t publish_followed(std::string_view type, const std::string& robot, Data&& data) {
    std::uint64_t seq;
    {
      std::lock_guard lock{mutex_};
      if (!followed_locked(robot)) return 0;
      seq = append_locked(Event{0, std::string{type}, std::forward<Data>(data)(), robot});
    }
    announce();
    return seq;
  }
  std::uint64_t last_seq() const;

  // A listener from now on, of `robot`'s events (empty: every robot's); returns the last
  // event's number, after which it reads. Every listen is matched by one unlisten.
  std::uint64_t listen(const std::string& robot);
  void unlisten(const std::string& robot);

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
  void announce();
  bool followed_locked(const std::string& robot) const;
  std::uint64_t append_locked(Event event);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::size_t keep_;
  std::uint64_t seq_ = 0;
  bool closed_ = false;
  std::size_t following_all_ = 0;
  std::map<std::string, std::size_t, std::less<>> following_;  // listeners per robot
  std::mutex wake_mutex_;  // apart from mutex_, so that a waker may read the hub
  std::map<std::uint64_t, std::function<void()>> wakers_;
  std::uint64_t next_waker_ = 1;
};

}  // namespace rover::web
