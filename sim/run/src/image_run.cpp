/*
 * Runs a flashable image on the emulated core, reports what the core did and turns the end of the
 * run into an exit status. load comes first, because run dereferences the image it stores. run
 * then hangs the debugger stub, coverage, register trace and profile on the core's options as raw
 * pointers, while the ImageRun object owns them, so it must outlive the core's use of them. A hook
 * on the machine prints the figures and writes the record files when the run ends. end_image_run
 * finally powers off with a status chosen by the cause.
 */
#include "sim/run/image_run.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "sim/core/exit_status.h"

namespace rover_sim {

// Returns false with the reason in error. A loader exception is turned into text here, and image_
// is then left as it was.
bool ImageRun::load(const RoverSimSettings& settings, std::string& error) {
  if (settings.firmware != "rover") {
    error = "the image is the firmware: --firmware chooses a host build and goes without --image";
    return false;
  }
  try {
    image_ = sim::cpu::FirmwareImage::load(settings.image_path);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Needs a successful load. Debugger, coverage and register trace that cannot be set up end the
// process with status 2 before the core exists, so nothing has run by then.
sim::cpu::RunEnd ImageRun::run(sim::Board& board, const RoverSimSettings& settings) {
  sim::cpu::CortexM3::Options options;
  options.skip_waits = !settings.step_waits;
  const auto tell = [](std::string_view line) {
    // A string_view need not end in a zero byte, so the length is passed to printf along with the
    // pointer.
    std::fprintf(stderr, "rover-sim: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  options.tell = tell;
  auto& m = board.machine();
  // Tests whether a port was given, not its value: port 0 enters here too, and the message below
  // prints the port the stub really got.
  if (settings.gdb_port) {
    try {
      gdb_ = std::make_unique<sim::cpu::GdbStub>(m, *settings.gdb_port, &*image_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rover-sim: --gdb: %s\n", e.what());
      // _Exit neither flushes stdio buffers nor runs destructors, so whatever is still buffered
      // has to be flushed by hand first.
      std::fflush(nullptr);
      std::_Exit(2);
    }
    gdb_->set_tell(tell);
    options.observer = gdb_.get();
    std::fprintf(stderr, "rover-sim: GDB remote on 127.0.0.1:%u; waiting for the debugger (target remote 127.0.0.1:%u)\n",
                 gdb_->port(), gdb_->port());
    std::fflush(stderr);
  }
  if (!settings.coverage_path.empty()) {
    try {
      // Built from the file's path, unlike the profile and the register trace, which work from the
      // loaded image.
      coverage_ = std::make_unique<sim::cpu::CoverageRecorder>(settings.image_path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rover-sim: --coverage: %s\n", e.what());
      std::fflush(nullptr);
      std::_Exit(2);
    }
    options.block_observers.push_back(coverage_.get());
  }
  if (settings.trace_registers) {
    try {
      register_trace_ = std::make_unique<sim::cpu::RegisterTrace>(m, *image_, settings.traced_peripherals);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rover-sim: --trace-registers: %s\n", e.what());
      std::fflush(nullptr);
      std::_Exit(2);
    }
    options.register_trace = register_trace_.get();
  }
  if (!settings.profile_path.empty()) {
    profile_ = std::make_unique<sim::cpu::CycleProfile>(*image_);
    options.block_observers.push_back(profile_.get());
  }
  // The options are moved into the core, so every observer has to be attached above this line.
  core_ = std::make_unique<sim::cpu::CortexM3>(board, *image_, std::move(options));
  for (const auto& note : core_->notes()) std::fprintf(stderr, "rover-sim: %s\n", note.c_str());
  // The run's last words gain the core's own figures; a debugger still attached hears of the end.
  m.set_on_end([this, &settings, previous = m.on_end()] {
    if (gdb_) gdb_->run_ended();
    print_report();
    const bool written = write_records(settings);
    if (previous) previous();
    // A failed write overrides the run's own status with 2, but only after the previous hook has
    // had its turn, so its work is not lost.
    if (!written) {
      std::fflush(nullptr);
      std::_Exit(2);
    }
  });
  return core_->run();
}

// The cases carry no break: the code depends on sim::power_off not returning. A message from the
// core is printed first, under the caller's program name.
void end_image_run(sim::Machine& m, const sim::cpu::RunEnd& end, const char* program) {
  using Cause = sim::cpu::RunEnd::Cause;
  if (!end.message.empty()) std::fprintf(stderr, "%s: %s\n", program, end.message.c_str());
  switch (end.cause) {
    case Cause::kImageExited: sim::power_off(end.status);
    case Cause::kLockedUp:
    case Cause::kWaitsForEver: sim::power_off(sim::kExitCoreStopped);
    case Cause::kDebuggerEnded:
      // This case calls the end hook itself before powering off. Should the hook run again,
      // records_written_ keeps the files from being written twice.
      if (const auto& last_words = m.on_end()) last_words();
      sim::power_off(sim::kExitEndTime);
  }
  // Reached only for a cause that none of the cases names.
  sim::power_off(sim::kExitCoreStopped);
}

// Returns false only when writing threw. Nothing to write, no core yet, or records already handled
// all count as success.
bool ImageRun::write_records(const RoverSimSettings& settings) {
  if ((!coverage_ && !profile_) || !core_ || records_written_) return true;
  // Set before the attempt, so a failed write is not tried again by a later call.
  records_written_ = true;
  // Must stay ahead of the writes: coverage and profile are attached to the core as block
  // observers, and they are ended before their results are read.
  core_->end_block_observers();
  try {
    // Both files share one try block: if the coverage file fails, the profile is not written
    // either.
    if (coverage_) {
      const auto t = coverage_->write(settings.coverage_path, "rover_sim");
      std::fprintf(stderr, "rover-sim: coverage: %zu of %zu lines, %zu of %zu functions of the image ran; %s\n",
                   t.lines_hit, t.lines, t.functions_hit, t.functions, settings.coverage_path.c_str());
    }
    if (profile_) {
      profile_->write(settings.profile_path, "rover-sim --image " + settings.image_path);
      std::fprintf(stderr, "rover-sim: profile: %llu cycles; %s (open it in speedscope)\n",
                   static_cast<unsigned long long>(profile_->total_cycles()), settings.profile_path.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rover-sim: %s\n", e.what());
    return false;
  }
  return true;
}

// Uses core_ without a test; the hook that calls it is installed only after the core has been
// made.
void ImageRun::print_report() const {
  const auto s = core_->statistics();
  std::fprintf(stderr,
               "rover-sim: core: %llu cycles at %u Hz at the end, %llu blocks executed, %llu exceptions, "
               "%llu wait passes skipped (%llu cycles a pass), %llu emulation starts\n",
               static_cast<unsigned long long>(s.cycles), core_->core_clock_hz(),
               static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.exceptions),
               static_cast<unsigned long long>(s.passes_skipped), static_cast<unsigned long long>(s.spin_cycles_per_pass),
               static_cast<unsigned long long>(s.runs));
  // The measured stack depths, one line each, against the limits the build enforces.
  const std::string stacks = sim::cpu::describe(core_->stack_depths());
  for (std::size_t from = 0; from < stacks.size();) {
    const std::size_t end = stacks.find('\n', from);
    std::fprintf(stderr, "rover-sim: %s\n", stacks.substr(from, end - from).c_str());
    from = end + 1;
  }
}

}  // namespace rover_sim
