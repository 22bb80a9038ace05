#include "sim/cpu/firmware_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>

#include "boot_checksum.h"
#include "elf_image.h"

namespace sim::cpu {
namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("truncated");
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("truncated");
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool is_elf(const std::vector<std::uint8_t>& b) {
  return b.size() >= 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
}

// The PT_LOAD segments at their physical (load) addresses: code, constants and the
// initial values of the data, as a programmer writes them into the flash.
void load_segments(const std::vector<std::uint8_t>& elf, std::vector<std::uint8_t>& flash) {
  if (elf.size() < 52 || elf[4] != 1 || elf[5] != 1) throw std::runtime_error("not a 32-bit little-endian ELF");
  if (le16(elf, 18) != 40) throw std::runtime_error("not an ARM ELF");
  const std::uint32_t phoff = le32(elf, 28);
  const std::uint16_t phentsize = le16(elf, 42);
  const std::uint16_t phnum = le16(elf, 44);
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + std::size_t{i} * phentsize;
    if (le32(elf, ph) != 1) continue;  // PT_LOAD only
    const std::uint32_t offset = le32(elf, ph + 4);
    const std::uint32_t paddr = le32(elf, ph + 12);
    const std::uint32_t filesz = le32(elf, ph + 16);
    if (filesz == 0) continue;
    if (paddr < kFlashBase || paddr - kFlashBase > kFlashSize || filesz > kFlashSize - (paddr - kFlashBase))
      throw std::runtime_error("a loadable segment lies outside the 512 KB flash");
    if (std::size_t{offset} + filesz > elf.size()) throw std::runtime_error("truncated segment");
    std::memcpy(flash.data() + (paddr - kFlashBase), elf.data() + offset, filesz);
  }
}

std::vector<ImageSymbol> symbols_of(const std::filesystem::path& elf) {
  std::vector<ImageSymbol> out;
  const auto image = rover_tools::ElfImage::load(elf);
  for (const auto& s : image.symbols()) {
    if (s.name.empty()) continue;
    // Bit 0 of a function's address is the Thumb bit; a byte-sized object may sit at an odd one.
    out.push_back(ImageSymbol{s.name, s.function() ? s.value & ~1u : s.value, s.size});
  }
  return out;
}

}  // namespace

bool boot_checksum_valid(const std::vector<std::uint8_t>& flash) { return rover_tools::vector_sum(flash) == 0; }

FirmwareImage FirmwareImage::from_flash(std::vector<std::uint8_t> flash, std::vector<ImageSymbol> symbols) {
  FirmwareImage image;
  flash.resize(kFlashSize, 0xFF);
  image.flash_ = std::move(flash);
  image.symbols_ = std::move(symbols);
  return image;
}

FirmwareImage FirmwareImage::load(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::vector<std::uint8_t> bytes;
  try {
    bytes = rover_tools::read_file(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  FirmwareImage image;
  image.flash_.assign(kFlashSize, 0xFF);
  try {
    if (is_elf(bytes)) {
      load_segments(bytes, image.flash_);
      image.symbols_ = symbols_of(path);
      // The ELF keeps 0 in entry 7; a flash programmer writes the sum there.
      if (rover_tools::entry(image.flash_, rover_tools::kChecksumEntry) == 0) {
        rover_tools::write_boot_checksum(image.flash_);
        image.checksum_written_ = true;
      }
    } else {
      if (bytes.size() < rover_tools::kChecksummedEntries * 4) throw std::runtime_error("shorter than its vector table");
      if (bytes.size() > kFlashSize) throw std::runtime_error("larger than the 512 KB flash");
      std::copy(bytes.begin(), bytes.end(), image.flash_.begin());
      auto elf = path;
      elf.replace_extension(".elf");
      if (std::filesystem::exists(elf)) image.symbols_ = symbols_of(elf);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
  if (!boot_checksum_valid(image.flash_)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  ": bad boot checksum (vector entries 0..7 sum to 0x%08X, not 0): the boot ROM would not start it",
                  rover_tools::vector_sum(image.flash_));
    throw std::runtime_error(name + text);
  }
  return image;
}

std::optional<ImageSymbol> FirmwareImage::symbol(std::string_view name) const {
  for (const auto& s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::uint32_t FirmwareImage::word(std::uint32_t address) const { return le32(flash_, address - kFlashBase); }

}  // namespace sim::cpu
