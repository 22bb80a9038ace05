// The wall clock rover-web stamps records with; tests give their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace rover::web {

using WallClock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch

inline std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace rover::web
