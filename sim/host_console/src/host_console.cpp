// The low-level write of the C library as the host machine provides it: handle 0 goes to
// standard output through POSIX write, and the result keeps the debugger's meaning
// (0 when every byte was written, otherwise the number of bytes not written).
#include "sim/host_console/host_console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "hostecho.h"

namespace sim {
namespace {

HostWriter& current_writer() {
  static HostWriter writer = [](int fd, const char* buffer, std::size_t count) -> long {
    return ::write(fd, buffer, count);
  };
  return writer;
}

}  // namespace

HostWriterScope::HostWriterScope(HostWriter writer) : previous_(std::exchange(current_writer(), std::move(writer))) {}

HostWriterScope::~HostWriterScope() { current_writer() = std::move(previous_); }

}  // namespace sim

int __write(int handle, const char* buffer, std::size_t count) {
  // Only handle 0, the console, is open; like an unopened handle of the debugger's,
  // any other one writes nothing.
  if (handle != 0) return static_cast<int>(count);
  // What the simulator printed through stdio must come out before these bytes.
  std::fflush(stdout);
  // One request at least, an empty one included, as the debugger gets; then as many as
  // it takes while the host keeps accepting bytes.
  std::size_t written = 0;
  do {
    const long n = sim::current_writer()(STDOUT_FILENO, buffer + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  } while (written < count);
  return static_cast<int>(count - written);
}
