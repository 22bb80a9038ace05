// What the core shows, block by block, to the recorders of a whole run (coverage, the
// cycle profile): each translated block as it starts to run, with the core's cycle count,
// and the cycles its skipped busy waits stood for. Unlike a CoreObserver, it leaves the
// core taking interrupts where it would without it, so the run's trace is unchanged.
#pragma once

#include <cstdint>

#include "sim/cpu/core_observer.h"

namespace sim::cpu {

class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  // The block of `size` bytes at `address` runs now; `cycles`: the core's count at its
  // start. `core` may be read, not changed.
  virtual void block_runs(std::uint32_t address, std::uint32_t size, std::uint64_t cycles, CoreAccess& core) = 0;
  // An exception is taken before the instruction at `at` of the block told last: the
  // block's instructions from there on did not run (they run after the return, in a block
  // of their own).
  virtual void block_cut(std::uint32_t /*at*/) {}
  // The wait whose loop head is at `address` was skipped at `cycles`: `skipped` cycles of
  // passes were counted without running them (an interrupt may then abandon the block).
  virtual void waits_skipped(std::uint32_t /*address*/, std::uint64_t /*cycles*/, std::uint64_t /*skipped*/,
                             CoreAccess& /*core*/) {}
  // The run ends with the core's count at `cycles`.
  virtual void run_ends(std::uint64_t /*cycles*/) {}
};

}  // namespace sim::cpu
