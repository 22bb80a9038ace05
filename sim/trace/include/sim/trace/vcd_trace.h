// The trace as a Value Change Dump for a waveform viewer (GTKWave, Surfer): per serial
// port and direction the last byte as an 8-bit wire and a pulse per byte at its frame's
// end, and the line's logic level as a 1-bit wire (`tx_line`, `rx_line`: start, data and
// stop bits at the sender's rate, ending at the byte's record); every GPIO pin that changed
// (pins given a name, as the module's reset line, also under that name); each task's state,
// and a pulse per exception taken. A frame's bits lie before its record, so changes wait
// in time order until no later record can precede them. Signals are declared as they first
// appear, so the changes go to a scratch file and the whole dump (declarations, then
// changes) is written out by flush().
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

class VcdTrace final : public TraceSink {
 public:
  // Codes of the task state wire: more active, higher.
  enum class TaskStateCode : unsigned { kDeleted = 0, kSuspended = 1, kBlocked = 2, kReady = 3, kRunning = 4 };

  // Opens (truncates) the file; ok() tells whether that and the scratch file worked.
  explicit VcdTrace(const std::string& path);
  ~VcdTrace() override;
  VcdTrace(const VcdTrace&) = delete;
  VcdTrace& operator=(const VcdTrace&) = delete;

  bool ok() const { return out_ != nullptr && changes_ != nullptr; }
  // errno of the first write that failed (disk full, closed pipe), in the file or its
  // scratch file, 0 while none did; nothing more is written after it.
  int write_error() const { return error_; }
  void record(Nanos t, std::string_view ev, std::string_view fields) override;
  // Shows GPIO pin `port`.`pin` also as `scope`.`name` (a device's line).
  void name_pin(unsigned port, unsigned pin, const std::string& scope, const std::string& name);
  // (Re)writes the file: the declarations of every signal seen so far, then all changes.
  // A file that cannot be rewritten (a pipe, a device) is written by the first flush only.
  void flush();

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  using File = std::unique_ptr<std::FILE, Closer>;
  struct Signal {
    std::string scope;
    std::string name;
    int width;  // 0: an event
    std::string id;
  };

  int signal(const std::string& scope, const std::string& name, int width);
  void write_line();
  void note_error();
  void at(Nanos t);
  void change(int signal, std::uint64_t value);
  void change_at(Nanos t, int signal, std::uint64_t value);
  void put(Nanos t, std::string line);
  void drain(Nanos upto);
  void on_uart_config(std::string_view fields);
  void on_line_clock(std::string_view fields);
  void line_levels(std::uint64_t port, std::size_t slot, std::string_view dir, std::uint8_t byte);
  void change_unknown(int signal);
  void pulse(int signal);
  void on_uart(std::string_view fields);
  void on_gpio(std::string_view fields);
  void on_task(std::string_view fields);
  void on_irq(std::string_view fields);

  File out_;
  File changes_;
  std::unique_ptr<char[]> buffer_;
  std::vector<Signal> signals_;
  std::map<std::string, int, std::less<>> by_key_;
  std::array<int, 8> uart_value_{};  // per port 0..3 and direction: the signal, or -1
  std::array<int, 8> uart_pulse_{};
  std::array<int, 256> irq_signal_{};  // per exception number: the signal, or -1
  std::array<int, 8> uart_line_{};     // per port and direction: the logic level's wire, or -1
  std::array<int, 8> line_level_{};
  std::array<double, 4> bit_ns_{};     // per port: one bit's time (0: rate not set yet)
  std::array<double, 4> device_bit_ns_{};  // per port: the device's bit time where its clock is off, else 0
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> named_pins_;
  struct Pending {
    Nanos t;
    std::uint64_t seq;
    std::string line;
    static bool later(const Pending& a, const Pending& b) { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
  };
  std::vector<Pending> pending_;  // a heap: the earliest first
  std::uint64_t next_seq_ = 0;
  Nanos now_ = 0;
  Nanos horizon_ = 0;  // the longest frame of any port so far
  bool time_written_ = false;
  std::string line_;                   // the change being written
  Nanos last_time_ = 0;
  bool written_ = false;
  int error_ = 0;
};

}  // namespace sim
