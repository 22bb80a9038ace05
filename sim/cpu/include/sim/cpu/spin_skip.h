// Skipping the firmware's busy waits in one step. The platform's wait primitives are found
// by their symbols in the image; each entry of kWaitPrimitives says how its loop may be
// skipped, so a new primitive is one more row:
// - Counting: a loop that counts passes in a register up to a bound (or down to zero).
//   At the loop's head the skip advances the counter by as many whole passes as fit
//   before the next due event, and the clock by that many times the cycles one pass was
//   measured to take (two passes in a row costing the same); the loop then goes on as stepped, so the exit, or the interrupt
//   taken at the event, happens at the same cycle as in a stepped run.
// - Polling: a loop whose every pass does the same (re-reads a flag only an event can
//   change). Whole passes up to the next event are skipped by the clock alone.
// Endless `b .` loops (the stop handlers) are skipped as polling loops.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/cpu/firmware_image.h"

namespace sim::cpu {

enum class WaitKind { Counting, Polling };

struct WaitPrimitive {
  std::string_view name;  // the C++ name; the image's symbol is its mangled form
  WaitKind kind;
};

inline constexpr std::array kWaitPrimitives{
    WaitPrimitive{"PlatformSpin", WaitKind::Counting},
    WaitPrimitive{"PlatformPoll", WaitKind::Polling},
};

// One loop the core may skip: where its head block starts and how its passes are counted.
struct SkippableLoop {
  std::string_view primitive;
  WaitKind kind = WaitKind::Polling;
  std::uint32_t head = 0;       // address of the block each pass starts with
  int counter_register = -1;    // Counting: r0..r12 holding the pass count
  int bound_register = -1;      // Counting up: the register it counts to; -1: counts down to 0
  int step = 1;                 // +1 counting up, -1 counting down
};

// Finds the loops of the primitives present in `image` (a primitive missing from the
// image is left out; one whose loop is not of a shape the skip understands is reported in
// `problems` and left to run stepped).
std::vector<SkippableLoop> find_skippable_loops(const FirmwareImage& image, std::vector<std::string>& problems);

// Measures and skips one loop. The core calls at_head() each time the loop's head block
// starts, with the cycle count then, and disturb() whenever something other than the loop
// ran (an exception): a pass is measured only between two heads with nothing in between,
// and passes are skipped only once two passes in a row have cost the same.
class LoopSkipper {
 public:
  explicit LoopSkipper(const SkippableLoop& loop) : loop_(loop) {}
  const SkippableLoop& loop() const { return loop_; }

  // Passes the core may skip now and what they cost: `passes_left` (Counting: what the
  // registers say; Polling: unbounded), up to `budget_cycles` before the next due event.
  struct Skip {
    std::uint64_t passes = 0;
    std::uint64_t cycles = 0;
  };
  Skip at_head(std::uint64_t cycles_now, std::uint32_t counter, std::uint64_t passes_left, std::uint64_t budget_cycles);
  void disturb() { measured_from_ = false; }
  std::uint64_t cycles_per_pass() const { return cycles_per_pass_; }
  std::uint64_t passes_skipped() const { return skipped_; }

 private:
  SkippableLoop loop_;
  bool measured_from_ = false;
  std::uint64_t last_cycles_ = 0;
  std::uint32_t last_counter_ = 0;
  std::uint64_t cycles_per_pass_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace sim::cpu
