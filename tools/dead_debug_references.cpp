/*
 * Walks the relocation tables of the link that kept them, picks the entries whose info word is
 * zero, and writes a mark at each of those places in a copy of the image's bytes. Two scratch
 * copies of the target section, one from each link, receive the same marks, so comparing them
 * afterwards shows whether the links agree everywhere else. The first mismatch throws, so a caller
 * gets the complete result or none at all.
 */
#include "dead_debug_references.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace rover_tools {
namespace {

// The caller keeps at + 3 inside b, as a span's operator[] is not required to check. Each byte is
// widened first: a promoted int shifted by 24 could run into its sign bit.
std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

void write32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool is_debug(const ElfSection& s) { return s.name.rfind(".debug_", 0) == 0; }

}  // namespace

DeadReferenceFix mark_dead_debug_references(const ElfImage& image, const ElfImage& with_relocations) {
  DeadReferenceFix fix{image.bytes(), 0};
  const auto& linked = with_relocations.sections();
  // The dropped references' offsets in each .debug_* section, by the section's name.
  for (const ElfSection& rel : linked) {
    // The index test must come before is_debug, which reads linked[rel.info].
    if (rel.type != ElfSection::kTypeRel || rel.info >= linked.size() || !is_debug(linked[rel.info])) continue;
    if (rel.entsize != 8) throw std::runtime_error(rel.name + ": not a table of 8-byte REL entries");
    const ElfSection& target = linked[rel.info];
    const auto product = image.section(target.name);
    if (!product || product->size != target.size)
      throw std::runtime_error(target.name + " is not the same in the image and in the link with relocations");
    const auto entries = with_relocations.contents(rel);
    const auto original = with_relocations.contents(target);
    const auto current = image.contents(*product);
    std::vector<std::uint8_t> expected(original.begin(), original.end());
    std::vector<std::uint8_t> now(current.begin(), current.end());
    for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
      if (read32(entries, at + 4) != 0) continue;  // R_ARM_NONE, symbol 0: what ld left of a dropped reference
      const std::uint32_t offset = read32(entries, at);
      // Widened before adding: in 32 bits an offset of 0xFFFFFFFE plus 4 would wrap to 2 and pass.
      if (std::size_t{offset} + 4 > target.size)
        throw std::runtime_error(target.name + ": a dropped reference beyond the section's end");
      // ld writes 0 there (1 in .debug_ranges and .debug_loc, where 0 would end a list).
      const std::uint32_t cleared = read32(original, offset);
      const std::uint32_t in_image = read32(current, offset);
      // kDeadAddress is accepted as well, which lets an image that already has its marks go
      // through again.
      if (cleared > 1 || (in_image != cleared && in_image != kDeadAddress))
        throw std::runtime_error(target.name + ": the dropped reference at offset " + std::to_string(offset) +
                                 " holds " + std::to_string(in_image) + ", not an address the linker cleared");
      // Before DWARF 5 -1 starts a base address entry in these two: ld's 1 stays there.
      const bool lists = target.name == ".debug_ranges" || target.name == ".debug_loc";
      const std::uint32_t mark = lists ? cleared : kDeadAddress;
      write32(expected, offset, mark);
      write32(now, offset, mark);
      write32(fix.bytes, product->offset + offset, mark);
      ++fix.references;
    }
    if (expected != now)
      throw std::runtime_error(target.name +
                               " differs between the image and the link with relocations: not the same link");
  }
  return fix;
}

}  // namespace rover_tools
