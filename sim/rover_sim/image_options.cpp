// rover-sim's options for running the flashable image on the instruction-level core.
#include <CLI/CLI.hpp>

#include "settings.h"

namespace rover_sim {

void declare_image_options(CLI::App& app, RoverSimSettings& settings) {
  app.add_option("--image", settings.image_path,
                 "Run the flashable image (ELF or .bin) on the instruction-level Cortex-M3 instead of the host build")
      ->type_name("FILE");
  app.add_flag("--step-waits", settings.step_waits,
               "With --image: execute every pass of the busy waits instead of skipping them (slow; for comparison)");
}

}  // namespace rover_sim
