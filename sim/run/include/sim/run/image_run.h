// The image run of rover-sim and sim-bench: the flashable image on the instruction-level
// Cortex-M3 of the same board, with the same devices, world and traces as the host build.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/chip/board.h"
#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/coverage_recorder.h"
#include "sim/cpu/cycle_profile.h"
#include "sim/cpu/firmware_image.h"
#include "sim/cpu/gdb_stub.h"
#include "sim/cpu/run_end.h"
#include "sim/run/settings.h"

namespace rover_sim {

class ImageRun {
 public:
  // Loads the image named by --image; false with a one-line message in `error`.
  bool load(const RoverSimSettings& settings, std::string& error);
  // Builds the core on `board` and runs it from reset until the core ends the run (the
  // machine's end time and its unmodelled stops end the process instead).
  sim::cpu::RunEnd run(sim::Board& board, const RoverSimSettings& settings);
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

// Ends the process as the README's exit statuses say, after the core ended the run: its line
// as `program`'s own; an image's exit with the image's status; a core that can go no further
// with kExitCoreStopped; the debugger's kill as the end of the run (the machine's last
// words, then kExitEndTime).
[[noreturn]] void end_image_run(sim::Machine& m, const sim::cpu::RunEnd& end, const char* program);

}  // namespace rover_sim
