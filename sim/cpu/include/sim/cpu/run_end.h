// Why a run of the instruction-level core ended, as CortexM3::run() returns it: the program
// that ran it prints the message as its own line and chooses its exit status. (The end time
// and what the models do not model end the run through the machine, sim/core, instead.)
#pragma once

#include <string>

namespace sim::cpu {

struct RunEnd {
  enum class Cause {
    kImageExited,    // a semihosting exit: `status` is the image's
    kLockedUp,       // locked up, and then nothing more was due on the board
    kWaitsForEver,   // an endless loop with nothing due that could end it
    kDebuggerEnded,  // the debugger's kill request
  };
  Cause cause = Cause::kImageExited;
  int status = 0;       // kImageExited: the status the image gave
  std::string message;  // for the person running, without a program's name; empty for an image's exit
};

}  // namespace sim::cpu
