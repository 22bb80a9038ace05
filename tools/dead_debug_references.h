// Debugging information that points at code the linker dropped. GNU ld (2.40 here) resolves
// a reference from a .debug_* section to a section that --gc-sections discarded (or a
// duplicate COMDAT copy) to 0, and the LPC1768's flash, its vector table, starts at 0:
// gdb then names every null pointer after a dropped function. ld has no option to choose
// another value, but a link with --emit-relocs keeps each such reference as an R_ARM_NONE
// relocation at its place, so the places are known exactly; there the image's debugging
// information gets the tombstone 0xFFFFFFFF, as LLVM's linker writes with
// -z dead-reloc-in-nonalloc. Only .debug_* bytes change; code and data stay as linked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "elf_image.h"

namespace rover_tools {

inline constexpr std::uint32_t kDeadAddress = 0xFFFFFFFF;

struct DeadReferenceFix {
  std::vector<std::uint8_t> bytes;  // the image's file with the tombstones written
  std::size_t references = 0;       // dropped references found
};

// `image` is the product of the link, `with_relocations` the same link with --emit-relocs.
// Throws std::runtime_error when the two are not the same link (a .debug_* section
// differs beyond the dropped references) or a dropped reference is not a 4-byte address
// the linker cleared. Applying it to an image already fixed changes nothing.
DeadReferenceFix mark_dead_debug_references(const ElfImage& image, const ElfImage& with_relocations);

}  // namespace rover_tools
