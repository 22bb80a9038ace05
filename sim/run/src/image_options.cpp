// rover-sim's options for running the flashable image on the instruction-level core.
#include <CLI/CLI.hpp>

#include "sim/run/host_coverage.h"
#include "sim/run/settings.h"

namespace rover_sim {

// Options bind to fields of settings by reference, so settings must outlive the parse of app, and
// the fields hold the user's values only after it. Apart from --gdb, the options that depend on
// --image are checked later by check_image_options.
void declare_image_options(CLI::App& app, RoverSimSettings& settings) {
  auto* image = app.add_option("--image", settings.image_path,
                 "Run the flashable image (ELF or .bin) on the instruction-level Cortex-M3 instead of the host build")
      ->type_name("FILE");
  app.add_flag("--interrupts-at-instructions", settings.interrupts_at_instructions,
               "Accepted and ignored, for old scripts: the core always takes interrupts between any two "
               "instructions, as the chip does");
  // The port is read back in ImageRun::run by whether it was given at all, so 0 is a real request
  // for a free port and not "no debugger".
  auto* gdb = app.add_option("--gdb", settings.gdb_port,
                             "With --image: serve the GDB remote protocol on 127.0.0.1:PORT (0: a free port, printed); "
                             "the core waits at reset for the debugger, and virtual time stands still while it holds "
                             "the CPU")
                  ->type_name("PORT");
  // A port outside 0 to 65535, or --gdb without --image, already fails during the parse.
  gdb->check(CLI::Range(0, 65535))->needs(image);
  // No needs(image) here: a host-coverage build can serve --coverage without an image, and that
  // depends on the build, not on another option.
  app.add_option("--coverage", settings.coverage_path,
                 "Write the firmware's line and function coverage by this run as an lcov tracefile (genhtml FILE "
                 "makes the HTML report): with --image the image's; without, the host build's, in a rover-sim of "
                 "the host-coverage build")
      ->type_name("FILE");
  app.add_option("--profile", settings.profile_path,
                 "With --image: write where the core's cycles went, per function and call stack (tasks and "
                 "exception handlers as roots, skipped waits as such), as a speedscope JSON profile")
      ->type_name("FILE");
  app.add_option_function<std::vector<std::string>>(
         "--trace-registers",
         [&settings](const std::vector<std::string>& names) {
           // Set even when no names follow; the list then stays empty, which stands for every
           // peripheral.
           settings.trace_registers = true;
           // Empty names are dropped, so a bare option or a stray comma does not add a nameless
           // peripheral: "UART0,,GPIO" gives two entries.
           for (const auto& n : names)
             if (!n.empty()) settings.traced_peripherals.push_back(n);
         },
         "Every peripheral register read and write (name, value, task; with --image also the PC) as a \"register\" "
         "record in the traces; optionally only these peripherals (UART0,GPIO,SysTick,...)")
      ->expected(0, -1)
      ->delimiter(',')
      ->type_name("[PERIPHERAL,...]");
  app.add_flag("--step-waits", settings.step_waits,
               "With --image: execute every pass of the busy waits instead of skipping them (slow; for comparison)");
}

// Returns an empty string when the options fit together, else the message for the user. It runs
// from the final callback in declare_options, so the order of options on the command line does not
// matter.
std::string check_image_options(const RoverSimSettings& settings) {
  // With an image both --coverage and --profile can be served, so the checks below concern the
  // host build only.
  if (!settings.image_path.empty()) return {};
  if (!settings.coverage_path.empty() && !host_coverage_built())
    return "--coverage requires --image, or a rover-sim of the host-coverage build (cmake --preset host-coverage), "
           "whose firmware is compiled to count its lines";
  if (!settings.profile_path.empty())
    return "--profile requires --image: the host build runs the firmware natively, with no cycles to count";
  return {};
}

}  // namespace rover_sim
