// Prints the flash and local-SRAM use of the firmware image against their budgets and
// fails when one is exceeded (or when something lands outside both regions).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "memory_budget.h"

int main(int argc, char** argv) {
  CLI::App app{"Flash and RAM budgets of a linked firmware image"};
  std::string elf;
  std::uint32_t flash_origin = 0x00000000;
  std::uint32_t flash_size = 512 * 1024;
  std::uint32_t ram_origin = 0x10000000;
  std::uint32_t ram_size = 32 * 1024;
  std::uint32_t main_stack = 2048;
  app.add_option("elf", elf, "linked image")->required();
  app.add_option("--flash-origin", flash_origin, "first flash address");
  app.add_option("--flash-size", flash_size, "flash budget in bytes");
  app.add_option("--ram-origin", ram_origin, "first address of the RAM block");
  app.add_option("--ram-size", ram_size, "RAM block in bytes");
  app.add_option("--main-stack", main_stack, "bytes kept for the main stack");
  // On --help or a bad command line this macro returns from main with the parser's own exit
  // status.
  CLI11_PARSE(app, argc, argv);

  try {
    const auto image = rover_tools::ElfImage::load(elf);
    // Initial values of the data are in use.flash already, so that figure is compared with the
    // budget as it is.
    const auto use = rover_tools::measure(image.sections(), {flash_origin, flash_size}, {ram_origin, ram_size});
    // Summed in 64 bits, so that three large 32-bit values cannot wrap to a small sum and pass.
    // Data 1000, bss 28000 and a stack of 2048 give 31048 of 32768 bytes, printed as 94.8%.
    const std::uint64_t ram = std::uint64_t{use.data} + use.bss + main_stack;
    // Filling a region exactly still passes.
    const bool flash_ok = use.flash <= flash_size;
    const bool ram_ok = ram <= ram_size;
    std::printf("budget flash: %u of %u bytes (%.1f%%) %s\n", use.flash, flash_size, 100.0 * use.flash / flash_size,
                flash_ok ? "ok" : "EXCEEDED");
    std::printf("budget RAM:   data %u + bss %u (kernel heap included) + main stack %u = %llu of %u bytes (%.1f%%) %s\n",
                use.data, use.bss, main_stack, static_cast<unsigned long long>(ram), ram_size, 100.0 * static_cast<double>(ram) / ram_size,
                ram_ok ? "ok" : "EXCEEDED");
    for (const auto& name : use.unplaced) std::printf("budget: section %s lies outside flash and RAM\n", name.c_str());
    // The status is decided only after both figures and every unplaced section are printed, so one
    // run shows all that is over. A single unplaced section fails the run even when both budgets
    // hold.
    return flash_ok && ram_ok && use.unplaced.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "image_budget: " << e.what() << "\n";
    return 1;
  }
}
