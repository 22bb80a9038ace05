/*
 * Opens the trace files the user asked for and feeds them from a single entry point. Records enter
 * through sink(), pass a filter that masks the network passphrase, and are then fanned out to the
 * open files and to sinks given to add. open has to come first, since it creates the filter that
 * sink() hands out. Write failures are kept by the file sinks and asked for through write_error.
 */
#include "sim/run/trace_files.h"

#include <cstdio>
#include <cstring>

#include "sim/wifly/wifly_module.h"

namespace rover_sim {
namespace {

// Opens one file of the run; false (with the message) when it cannot be written.
template <typename Sink>
bool open_one(const std::string& path, const char* what, std::unique_ptr<Sink>& sink, sim::TraceFanout& fanout) {
  // An empty path means the file was not asked for: that is a success, and the pointer stays null,
  // which the later methods test for.
  if (path.empty()) return true;
  sink = std::make_unique<Sink>(path);
  if (!sink->ok()) {
    std::fprintf(stderr, "rover-sim: cannot write the %s file '%s'\n", what, path.c_str());
    return false;
  }
  // The fan-out gets a reference while the unique_ptr keeps ownership, so the sink must not be
  // replaced while records still flow.
  fanout.add(*sink);
  return true;
}

}  // namespace

bool TraceFiles::open(const RoverSimSettings& settings) {
  // The module echoes what the firmware types, the passphrase included.
  masking_ = std::make_unique<sim::SecretMaskingTrace>(sim::wifly::build_network().passphrase, fanout_);
  // The paths are kept because write_error names the file long after open has returned.
  json_lines_path_ = settings.trace_path;
  vcd_path_ = settings.vcd_path;
  perfetto_path_ = settings.perfetto_path;
  // The chain stops at the first file that cannot be opened, so the ones after it are not created.
  const bool opened = open_one(settings.trace_path, "trace", json_lines_, fanout_) &&
                      open_one(settings.vcd_path, "VCD", vcd_, fanout_) &&
                      open_one(settings.perfetto_path, "Perfetto trace", perfetto_, fanout_);
  // The module's reset line on port 0 by its own name in the waveform.
  if (vcd_) vcd_->name_pin(0, sim::wifly::WiflyModule::kResetPin, "wifly", "reset");
  return opened;
}

void TraceFiles::add(sim::TraceSink& sink) { fanout_.add(sink); }

// Returns null while nothing is attached, even though the filter exists. The count is taken at
// each call, so sinks should be added before asking.
sim::TraceSink* TraceFiles::sink() { return fanout_.size() == 0 ? nullptr : masking_.get(); }

void TraceFiles::flush() {
  // The filter sits in front of the files, so it is flushed first; text it still held back would
  // otherwise reach them after their own flush.
  if (masking_) masking_->flush();
  if (json_lines_) json_lines_->flush();
  if (vcd_) vcd_->flush();
  if (perfetto_) perfetto_->flush();
}

// Reports one failure only, looking at trace, VCD and Perfetto in that order; an empty string
// means none. The sinks give an errno value, with 0 for no error.
std::string TraceFiles::write_error() const {
  const auto message = [](const char* what, const std::string& path, int error) {
    return std::string("cannot write the ") + what + " file '" + path + "': " + std::strerror(error);
  };
  if (json_lines_ && json_lines_->write_error() != 0) return message("trace", json_lines_path_, json_lines_->write_error());
  if (vcd_ && vcd_->write_error() != 0) return message("VCD", vcd_path_, vcd_->write_error());
  if (perfetto_ && perfetto_->write_error() != 0)
    return message("Perfetto trace", perfetto_path_, perfetto_->write_error());
  return {};
}

}  // namespace rover_sim
