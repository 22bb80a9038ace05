/*
 * Holds a whole ELF file in memory and decodes its headers once; lookups by name or address then
 * search the decoded lists and go back to the kept bytes. Multi-byte fields are read through
 * helpers that check the range and throw, and parse puts the file's name in front of their
 * messages. The spans handed out point into the ElfImage's own buffer, so they must not outlive
 * it.
 */
#include "elf_image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace rover_tools {

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("ELF file truncated");
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("ELF file truncated");
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// index counts from the table's start. The text ends at a zero byte or at the table's end, so an
// unterminated last name does not run into what follows: a table at 100 of 10 bytes with index 4
// reads bytes 104 to 109 at most.
std::string string_at(const std::vector<std::uint8_t>& b, std::size_t table, std::size_t table_size, std::size_t index) {
  if (index >= table_size || table + table_size > b.size()) throw std::runtime_error("ELF string index out of range");
  std::string s;
  for (std::size_t i = table + index; i < table + table_size && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
  return s;
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ElfImage::is_elf(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
}

ElfImage ElfImage::load(const std::filesystem::path& path) { return parse(read_file(path), path.string()); }

ElfImage ElfImage::parse(std::vector<std::uint8_t> bytes, const std::string& name) {
  ElfImage image;
  image.bytes_ = std::move(bytes);
  const auto& b = image.bytes_;
  try {
    // 52 bytes is the size of the 32-bit ELF header, so the fixed header fields read below all
    // exist.
    if (b.size() < 52 || !is_elf(b)) throw std::runtime_error("not an ELF file");
    if (b[4] != 1 || b[5] != 1) throw std::runtime_error("not a 32-bit little-endian ELF file");
    image.machine_ = u16(b, 18);
    const std::uint32_t phoff = u32(b, 28);
    const std::uint16_t phentsize = u16(b, 42);
    const std::uint16_t phnum = u16(b, 44);
    // The file's own entry size is the stride, so longer entries still work. With phnum 0 the list
    // stays empty and phoff is not used.
    for (std::uint16_t i = 0; i < phnum; ++i) {
      const std::size_t at = phoff + std::size_t{i} * phentsize;
      const ElfSegment s{u32(b, at), u32(b, at + 4), u32(b, at + 12), u32(b, at + 16)};
      if (std::size_t{s.offset} + s.file_size > b.size()) throw std::runtime_error("truncated segment");
      image.segments_.push_back(s);
    }
    const std::uint32_t shoff = u32(b, 32);
    const std::uint16_t shentsize = u16(b, 46);
    const std::uint16_t shnum = u16(b, 48);
    const std::uint16_t shstrndx = u16(b, 50);
    // A file without sections stops here too, since index 0 is not below a count of 0. 40 bytes is
    // the size of a 32-bit section header.
    if (shentsize < 40 || shstrndx >= shnum) throw std::runtime_error("bad section table");

    struct Raw {
      std::uint32_t name, type, flags, addr, offset, size, link, info, entsize;
    };
    // Two passes are needed: the names lie in a section whose own header has to be read first.
    std::vector<Raw> raw;
    for (std::uint16_t i = 0; i < shnum; ++i) {
      const std::size_t at = shoff + static_cast<std::size_t>(i) * shentsize;
      raw.push_back({u32(b, at), u32(b, at + 4), u32(b, at + 8), u32(b, at + 12), u32(b, at + 16), u32(b, at + 20),
                     u32(b, at + 24), u32(b, at + 28), u32(b, at + 36)});
    }
    const Raw& names = raw[shstrndx];
    for (const Raw& r : raw) {
      image.sections_.push_back({string_at(b, names.offset, names.size, r.name), r.type, r.flags, r.addr, r.offset,
                                 r.size, r.link, r.info, r.entsize});
    }
    constexpr std::uint32_t kSymTab = 2;
    for (const Raw& r : raw) {
      // The entry size test also keeps the step of the loop below from being 0, which would never
      // end. An image without a symbol table just gets an empty list.
      if (r.type != kSymTab || r.entsize < 16 || r.link >= raw.size()) continue;
      const Raw& strings = raw[r.link];
      for (std::uint32_t at = r.offset; at + 16 <= r.offset + r.size; at += r.entsize) {
        // The low four bits of this byte are the symbol's type and the high four its binding:
        // 0x12, a global function, gives 2.
        image.symbols_.push_back({string_at(b, strings.offset, strings.size, u32(b, at)), u32(b, at + 4), u32(b, at + 8),
                                  static_cast<std::uint8_t>(b[at + 12] & 0x0F)});
      }
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
  return image;
}

std::span<const std::uint8_t> ElfImage::contents(const ElfSegment& segment) const {
  // parse has already checked that every segment lies within the file.
  return std::span(bytes_).subspan(segment.offset, segment.file_size);
}

std::span<const std::uint8_t> ElfImage::contents(const ElfSection& section) const {
  if (!section.occupies_file()) return {};
  // Checked on use and not in parse, which stores section headers with any range; a section
  // without file contents may well name one past the end.
  if (std::size_t{section.offset} + section.size > bytes_.size())
    throw std::runtime_error("section " + section.name + " runs past the end of the file");
  return std::span(bytes_).subspan(section.offset, section.size);
}

std::optional<ElfSection> ElfImage::section(const std::string& name) const {
  // With duplicate names the first in table order is returned, as a copy.
  for (const auto& s : sections_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string& name) const {
  for (const auto& s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::word_at(std::uint32_t address) const {
  for (const auto& s : sections_) {
    // All four bytes must lie in one section: with a section at 0x100 of 8 bytes, 0x104 is
    // answered and 0x105 is not. Sections without file contents are passed over, as they have no
    // stored word.
    if (!s.allocated() || !s.occupies_file() || address < s.address || address + 4 > s.address + s.size) continue;
    return u32(bytes_, s.offset + (address - s.address));
  }
  return std::nullopt;
}

}  // namespace rover_tools
