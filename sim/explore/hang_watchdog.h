// Declares a run hung, by either of two signs:
// - quiet: no byte on any line and no task switch for the set virtual time;
// - stuck poll: a task waits in the transmit wait on a transmit-empty flag that reads 0
//   while nothing pending can set it (no byte in that port's transmitter, no transmit-empty
//   identification, no interrupt of the port pending), at two checks in a row. The flag is
//   the one the wait re-reads when the poll primitive returns (the load at the return
//   address, decoded), so a task that waits on another port's flag is not blamed.
// Checks are asked for every 10 ms of virtual time and made at instruction boundaries,
// where the PC is exact.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "image_places.h"
#include "run_capture.h"
#include "sim/chip/board.h"
#include "sim/cpu/core_observer.h"

namespace sim::explore {

struct Hang {
  std::string kind;    // "quiet", "stuck-poll" or "halt"
  std::string detail;  // what was seen
};

class HangWatchdog {
 public:
  static constexpr Nanos kCheckEvery = 10'000'000;
  // Boundaries a check waits for the task to come round its wait loop to the poll.
  static constexpr int kLookForPoll = 64;

  HangWatchdog(Board& board, const ImagePlaces& places, const RunCapture& capture, Nanos quiet_limit)
      : board_(board), places_(places), capture_(capture), quiet_limit_(quiet_limit) {}

  // Schedules the checks from now on.
  void start();
  // At an instruction boundary: the verdict, when a check is under way and finds a hang.
  std::optional<Hang> at_boundary(std::uint32_t pc, cpu::CoreAccess& core) {
    if (!check_due_ && look_for_poll_ == 0) return std::nullopt;
    return check(pc, core);
  }

 private:
  static void on_check(void* self, std::uint64_t);
  std::optional<Hang> check(std::uint32_t pc, cpu::CoreAccess& core);
  std::optional<Hang> check_poll(std::uint32_t pc, cpu::CoreAccess& core);

  Board& board_;
  const ImagePlaces& places_;
  const RunCapture& capture_;
  Nanos quiet_limit_;
  bool check_due_ = false;
  int look_for_poll_ = 0;
  std::array<int, 4> stuck_checks_{};  // consecutive checks that found the port's flag stuck
};

// The address a transmit wait's flag load reads, decoded from the load at `pc` (LDRB with an
// immediate offset, 16- or 32-bit) and its base register; nullopt if it is not such a load.
std::optional<std::uint32_t> flag_load_address(std::uint32_t pc, cpu::CoreAccess& core);

}  // namespace sim::explore
