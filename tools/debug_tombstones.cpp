// Gives the debugging information's references to code the linker dropped an address no
// code has (dead_debug_references.h), in place, after each link of the image.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "dead_debug_references.h"
#include "elf_image.h"

int main(int argc, char** argv) {
  CLI::App app{"Marks the image's debugging references to dropped code with the address 0xFFFFFFFF"};
  std::string image_path;
  std::string relocations_path;
  app.add_option("image", image_path, "the linked image (ELF), rewritten in place")->required();
  app.add_option("--relocations", relocations_path, "the same link made with --emit-relocs")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    // Both files are read completely before anything is written, so a file that does not parse or
    // a link that does not match leaves the image on disk as it was.
    const auto image = rover_tools::ElfImage::load(image_path);
    const auto linked = rover_tools::ElfImage::load(relocations_path);
    const auto fix = rover_tools::mark_dead_debug_references(image, linked);
    // With the marks already in place the file is not touched, and its modification time stays.
    if (fix.bytes != image.bytes()) {
      std::ofstream out(image_path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(fix.bytes.data()), static_cast<std::streamsize>(fix.bytes.size()));
      // A failed open or write leaves the stream in its failed state, so this one test after the
      // flush reports those too.
      if (!out.flush()) throw std::runtime_error("cannot write " + image_path);
    }
    std::printf("debug_tombstones: %s: %zu references to dropped code now point nowhere\n", image_path.c_str(),
                fix.references);
  } catch (const std::exception& e) {
    std::cerr << "debug_tombstones: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
