// The image run of rover-sim and sim-bench: the flashable image on the instruction-level
// Cortex-M3 of the same board, with the same devices, world and traces as the host build.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/run/settings.h"
#include "sim/chip/board.h"
#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/coverage_recorder.h"
#include "sim/cpu/cycle_profile.h"
#include "sim/cpu/firmware_image.h"
#include "sim/cpu/gdb_stub.h"

namespace rover_sim {

class ImageRun {
 public:
  // Loads the image named by --image; false with a one-line message in `error`.
  bool load(const RoverSimSettings& settings, std::string& error);
  // Builds the core on `board` and runs it from reset; returns only by ending the process.
  [[noreturn]] void run(sim::Board& board, const RoverSimSettings& settings);
  // The core while it runs (statistics at the end of a run), or null.
  const sim::cpu::CortexM3* core() const { return core_.get(); }
  // The debugger's stub with --gdb, else null.
  sim::cpu::GdbStub* gdb() const { return gdb_.get(); }
  // The core's figures on standard error (at the end of a run).
  void print_report() const;
  // Writes the coverage tracefile and the profile asked for, once (the end of the run, or
  // of its scenario); false after a message.
  bool write_records(const RoverSimSettings& settings);

 private:
  std::optional<sim::cpu::FirmwareImage> image_;
  std::unique_ptr<sim::cpu::CortexM3> core_;
  std::unique_ptr<sim::cpu::GdbStub> gdb_;
  std::unique_ptr<sim::cpu::CoverageRecorder> coverage_;
  std::unique_ptr<sim::cpu::CycleProfile> profile_;
  std::unique_ptr<sim::cpu::RegisterTrace> register_trace_;
  bool records_written_ = false;
};

}  // namespace rover_sim
