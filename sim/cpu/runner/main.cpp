// cortex-m3-run: runs a test image on the instruction-level LPC1768 (the board's models,
// no devices on its lines) with semihosting on this process's console, and exits with
// the status the image ends with. A run that has not ended by --duration of virtual
// time exits 124; an unmapped access or unmodelled register 3; a core that locked up or
// waits for ever with nothing due 4.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "sim/chip/board.h"
#include "sim/core/exit_status.h"
#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/firmware_image.h"

int main(int argc, char** argv) {
  std::string path;
  double seconds = 60;
  bool step = false;
  CLI::App app{"cortex-m3-run: runs an LPC1768 test image on the instruction-level core", "cortex-m3-run"};
  app.add_option("IMAGE", path, "The image (ELF or .bin)")->required()->check(CLI::ExistingFile);
  app.add_option("--duration", seconds, "Virtual seconds after which the run fails (default 60)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--step-waits", step, "Execute every pass of the busy waits");
  CLI11_PARSE(app, argc, argv);

  std::optional<sim::cpu::FirmwareImage> image;
  try {
    image = sim::cpu::FirmwareImage::load(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cortex-m3-run: %s\n", e.what());
    return 2;
  }
  sim::Machine& m = sim::machine();
  sim::Board board(m);
  m.set_end_time(static_cast<sim::Nanos>(seconds * 1e9));
  m.set_on_end([seconds] {
    std::fflush(stdout);
    std::fprintf(stderr, "cortex-m3-run: the image did not end within %.0f s of virtual time\n", seconds);
    sim::power_off(124);
  });
  sim::cpu::CortexM3::Options options;
  options.skip_waits = !step;
  options.tell = [](std::string_view line) {
    std::fprintf(stderr, "cortex-m3-run: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  sim::cpu::CortexM3 core(board, *image, std::move(options));
  for (const auto& note : core.notes()) std::fprintf(stderr, "cortex-m3-run: %s\n", note.c_str());
  const sim::cpu::RunEnd end = core.run();
  if (!end.message.empty()) std::fprintf(stderr, "cortex-m3-run: %s\n", end.message.c_str());
  sim::power_off(end.cause == sim::cpu::RunEnd::Cause::kImageExited ? end.status : sim::kExitCoreStopped);
}
