// What one exploration run keeps of its trace (behind the passphrase's mask): the bytes on
// every line in each direction, for comparing runs; the last activity (a byte or a task
// switch), for the hang watchdog; the first task switch, the console's lines, the Status
// task's wake-ups and a halt of the core, for the scenario's window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/core/machine.h"

namespace sim::explore {

class CaptureListener {
 public:
  virtual ~CaptureListener() = default;
  virtual void on_line_byte(Nanos t, int port, bool rx, std::uint8_t byte) = 0;
  virtual void on_task(Nanos t, std::string_view name, std::string_view state) = 0;
};

class RunCapture final : public TraceSink {
 public:
  static constexpr int kPorts = 4;
  explicit RunCapture(CaptureListener& listener) : listener_(listener) {}

  void record(Nanos t, std::string_view ev, std::string_view fields) override;

  // Index of a line and direction in streams(): port * 2 + (rx ? 1 : 0).
  static int stream_index(int port, bool rx) { return port * 2 + (rx ? 1 : 0); }
  const std::array<std::string, 2 * kPorts>& streams() const { return streams_; }
  Nanos last_activity() const { return last_activity_; }
  std::optional<Nanos> first_task_switch() const { return first_task_switch_; }
  const std::optional<std::string>& halt() const { return halt_; }

 private:
  CaptureListener& listener_;
  std::array<std::string, 2 * kPorts> streams_;
  Nanos last_activity_ = 0;
  std::optional<Nanos> first_task_switch_;
  std::optional<std::string> halt_;
};

}  // namespace sim::explore
