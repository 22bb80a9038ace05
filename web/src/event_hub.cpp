// Bounded in-memory event log with blocking readers.
#include "event_hub.h"

namespace rover::web {

// Keeps the newest events in a deque under consecutive numbers, so that each listener can read on
// from the last number it saw. Publishing appends under mutex_, then, with that lock released,
// notifies threads blocked in wait_after and calls the subscribed wakers. Closing wakes both in
// the same way.
std::uint64_t EventHub::publish(std::string type, std::string data, std::string robot) {
  std::uint64_t seq;
  {
    std::lock_guard lock{mutex_};
    seq = append_locked(Event{0, std::move(type), std::move(data), std::move(robot)});
  }
  announce();
  return seq;
}

std::uint64_t EventHub::append_locked(Event event) {
  event.seq = ++seq_;
  events_.push_back(std::move(event));
  if (events_.size() > keep_) events_.pop_front();
  return seq_;
}

void EventHub::announce() {
  cv_.notify_all();
  wake_all();
}

// Call with mutex_ held. An event that names no robot concerns everyone, so it counts as followed
// even without listeners.
bool EventHub::followed_locked(const std::string& robot) const {
  return robot.empty() || following_all_ > 0 || following_.contains(robot);
}

std::uint64_t EventHub::listen(const std::string& robot) {
  std::lock_guard lock{mutex_};
  if (robot.empty()) {
    ++following_all_;
  } else {
    ++following_[robot];
  }
  // Read under the same lock as the count, so no followed event can slip in between registering
  // and the starting number.
  return seq_;
}

void EventHub::unlisten(const std::string& robot) {
  std::lock_guard lock{mutex_};
  if (robot.empty()) {
    if (following_all_ > 0) --following_all_;
  } else if (auto it = following_.find(robot); it != following_.end() && --it->second == 0) {
    // Entries are erased at zero, because followed_locked takes mere presence in the map as a
    // listener.
    following_.erase(it);
  }
}

std::uint64_t EventHub::last_seq() const {
  std::lock_guard lock{mutex_};
  return seq_;
}

EventHub::Wait EventHub::wait_after(std::uint64_t after, std::chrono::milliseconds timeout,
                                    std::vector<Event>& out) {
  std::unique_lock lock{mutex_};
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || seq_ > after; })) return Wait::timeout;
  // Closing wins over events still unread.
  if (closed_) return Wait::closed;
  // With events 5 to 9 kept, after = 3 wants 4, which is gone: lagged. after = 6 starts at offset
  // 7 - 5 = 2, event 7.
  if (events_.empty() || events_.front().seq > after + 1) return Wait::lagged;
  // Sequence numbers are consecutive: the first one wanted is found by its distance.
  for (auto it = events_.begin() + static_cast<std::ptrdiff_t>(after + 1 - events_.front().seq); it != events_.end(); ++it) {
    out.push_back(*it);
  }
  return Wait::events;
}

void EventHub::close() {
  {
    std::lock_guard lock{mutex_};
    closed_ = true;
  }
  cv_.notify_all();
  wake_all();
}

std::uint64_t EventHub::subscribe(std::function<void()> wake) {
  std::lock_guard lock{wake_mutex_};
  std::uint64_t id = next_waker_++;
  wakers_.emplace(id, std::move(wake));
  return id;
}

void EventHub::unsubscribe(std::uint64_t id) {
  std::lock_guard lock{wake_mutex_};
  wakers_.erase(id);
}

void EventHub::wake_all() {
  // Held during the calls, so once unsubscribe returns that waker is no longer running. A waker
  // that itself subscribes or unsubscribes would deadlock.
  std::lock_guard lock{wake_mutex_};
  for (auto& [id, wake] : wakers_) wake();
}

}  // namespace rover::web
