// Makes the flashable binary: copies the raw image and writes the boot checksum into
// entry 7 of its vector table.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "boot_checksum.h"
#include "elf_image.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes the LPC17xx boot checksum into entry 7 of a raw firmware image"};
  std::string input;
  std::string output;
  app.add_option("input", input, "raw image (objcopy -O binary)")->required();
  app.add_option("output", output, "flashable image to write")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    // The input is in memory before the output is opened and emptied, so both arguments may name
    // the same file.
    auto image = rover_tools::read_file(input);
    // Changes the buffer only; the input file keeps its old entry unless it is also the output.
    rover_tools::write_boot_checksum(image);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    // Tested before writing, so that a path that cannot be opened gets a message of its own.
    if (!out) throw std::runtime_error("cannot write " + output);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) throw std::runtime_error("writing " + output + " failed");
    // The value shown is read back from the buffer that was written.
    std::printf("image_checksum: %s: entry 7 = 0x%08X (%zu bytes)\n", output.c_str(),
                rover_tools::entry(image, rover_tools::kChecksumEntry), image.size());
  } catch (const std::exception& e) {
    std::cerr << "image_checksum: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
