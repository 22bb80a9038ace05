// The trace files of one run (--trace, --vcd, --perfetto): opened before power-on, fed the
// same records through one sink that masks the Wi-Fi passphrase, and written out when the
// run ends.
#pragma once

#include <memory>
#include <string>

#include "sim/run/settings.h"
#include "sim/trace/json_lines_trace.h"
#include "sim/trace/perfetto_trace.h"
#include "sim/trace/secret_masking_trace.h"
#include "sim/trace/trace_fanout.h"
#include "sim/trace/vcd_trace.h"

namespace rover_sim {

class TraceFiles {
 public:
  // Opens every file the settings name; false after a one-line message on standard error.
  bool open(const RoverSimSettings& settings);
  // Feeds `sink` too, behind the passphrase's mask (for a live page); it must outlive
  // this object. Call after open().
  void add(sim::TraceSink& sink);
  // The sink for the machine: null when no file or other sink is asked for.
  sim::TraceSink* sink();
  // Writes every file out in full (the VCD's declarations, the Perfetto file's closing).
  void flush();
  // "cannot write the trace file 'run.jsonl': No space left on device" for the first file
  // whose writing failed; empty while every write went through.
  std::string write_error() const;

 private:
  std::unique_ptr<sim::JsonLinesTrace> json_lines_;
  std::unique_ptr<sim::VcdTrace> vcd_;
  std::unique_ptr<sim::PerfettoTrace> perfetto_;
  std::string json_lines_path_, vcd_path_, perfetto_path_;
  sim::TraceFanout fanout_;
  std::unique_ptr<sim::SecretMaskingTrace> masking_;
};

}  // namespace rover_sim
