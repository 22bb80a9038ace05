// The simulator's exit statuses, one name each; the README's table says when each comes.
// A signal that ends the run gives 128 + its number (130 for Ctrl-C, 143 for SIGTERM).
#pragma once

namespace sim {

enum ExitStatus : int {
  kExitEndTime = 0,       // the run reached its end time (or the image exited with 0)
  kExitWriteFailed = 1,   // a trace, waveform, Perfetto or console write failed
  kExitBadOption = 2,     // a mistake on the command line or in the world file
  kExitUnmodelled = 3,    // the firmware did what the models do not model
  kExitCoreStopped = 4,   // the instruction-level core locked up, or waits for ever with nothing due
};

// Powers off with `status`: output flushed, no destructors or exit handlers (they would run
// on whichever task stack the end fell on).
[[noreturn]] void power_off(int status);

}  // namespace sim
