// The trace in the JSON trace-event format that ui.perfetto.dev and chrome://tracing load:
// the running task as slices on one track (from the kernel's switch records), each
// exception taken as an instant, the Wi-Fi module's HTTP exchanges and modes, the motor
// commands, GPIO edges and the world's records (room, poses) as instants, RSSI readings
// as a counter, every other kind as an instant on the run's track.
// Serial bytes are left to the JSON Lines and VCD files. flush() completes the JSON.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/core/machine.h"

namespace sim {

class PerfettoTrace final : public TraceSink {
 public:
  // The tracks, as thread ids of the one process "rover-sim".
  enum class Track : int { kTasks = 1, kExceptions, kWifi, kMotor, kGpio, kWorld, kRun, kRegisters };

  // Opens (truncates) the file and writes the opening and the track names.
  explicit PerfettoTrace(const std::string& path);
  ~PerfettoTrace() override;
  PerfettoTrace(const PerfettoTrace&) = delete;
  PerfettoTrace& operator=(const PerfettoTrace&) = delete;

  bool ok() const { return file_ != nullptr; }
  // errno of the first write that failed (disk full, closed pipe), 0 while none did;
  // nothing more is written after it.
  int write_error() const { return error_; }
  void record(Nanos t, std::string_view ev, std::string_view fields) override;  // "register": on a track of its own
  // Ends the open task slice at the last record's time and closes the JSON; records after
  // it are dropped.
  void flush();

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  void begin_event();
  void start_event(std::string_view head, Nanos t, Track track);
  void write_event();
  void check_stream();
  void instant(Nanos t, Track track, std::string_view quoted_name, std::string_view args);
  void on_task(Nanos t, std::string_view fields);
  void end_slice(Nanos t, std::string_view state);

  std::unique_ptr<std::FILE, Closer> file_;
  std::unique_ptr<char[]> buffer_;
  std::array<std::string, 256> quoted_exception_names_;  // made on first use
  std::string event_;    // the event being written
  std::string running_;  // quoted name of the task whose slice is open; empty: none
  Nanos last_time_ = 0;
  bool closed_ = false;
  bool registers_named_ = false;
  int error_ = 0;
};

}  // namespace sim
