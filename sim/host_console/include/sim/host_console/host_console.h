// The host machine's side of the firmware's low-level write (`__write`): handle 0 is this
// process's standard output. Tests put another writer in place of POSIX write, for
// example one that takes only part of a text, to see what the firmware is told.
#pragma once

#include <cstddef>
#include <functional>

namespace sim {

// Shaped like POSIX write: the number of bytes taken, or -1 with errno set.
using HostWriter = std::function<long(int fd, const char* buffer, std::size_t count)>;

// Installs `writer` for its lifetime and restores the previous one after.
class HostWriterScope {
 public:
  explicit HostWriterScope(HostWriter writer);
  ~HostWriterScope();
  HostWriterScope(const HostWriterScope&) = delete;
  HostWriterScope& operator=(const HostWriterScope&) = delete;

 private:
  HostWriter previous_;
};

}  // namespace sim
