/*
 * Loads a firmware image and runs it on a simulated core; load() must succeed before run(), which
 * dereferences the stored image.
 */
#include "image_run.h"

#include <cstdio>
#include <stdexcept>

namespace rover_sim {

bool ImageRun::load(const RoverSimSettings& settings, std::string& error) {
  try {
    image_ = sim::cpu::FirmwareImage::load(settings.image_path);
  } catch (const std::exception& e) {
    // A loader's exception becomes a message for the caller.
    error = e.what();
    return false;
  }
  return true;
}

void ImageRun::run(sim::Board& board, const RoverSimSettings& settings) {
  sim::cpu::CortexM3::Options options;
  options.skip_waits = !settings.step_waits;
  core_ = std::make_unique<sim::cpu::CortexM3>(board, *image_, std::move(options));
  for (const auto& note : core_->notes()) std::fprintf(stderr, "rover-sim: %s\n", note.c_str());
  core_->run();
}

}  // namespace rover_sim
