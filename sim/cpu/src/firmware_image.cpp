/*
 * Builds the flash contents for the simulated core, with the symbols that go with them, from an
 * ELF file or a raw binary. FirmwareImage::load tells the two apart by their content, lays the
 * bytes over a flash filled with 0xFF and refuses an image whose vector entries fail the boot
 * checksum. from_flash takes bytes already in memory and makes no such check. Afterwards symbol
 * and word look things up in the result.
 */
#include "sim/cpu/firmware_image.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "boot_checksum.h"
#include "elf_image.h"

namespace sim::cpu {
namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment matters.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("truncated");
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The PT_LOAD segments at their physical (load) addresses: code, constants and the
// initial values of the data, as a programmer writes them into the flash.
void load_segments(const rover_tools::ElfImage& elf, std::vector<std::uint8_t>& flash) {
  if (elf.machine() != rover_tools::ElfImage::kMachineArm) throw std::runtime_error("not an ARM ELF");
  for (const auto& segment : elf.segments()) {
    // A segment without file bytes, such as zeroed data, has nothing to put in the flash.
    if (!segment.loadable() || segment.file_size == 0) continue;
    const std::uint32_t paddr = segment.physical_address;
    // The size is compared with the room left rather than added to the address, so a huge value
    // cannot wrap around. At offset 0x7F000 a segment of 0x1000 bytes just fits.
    if (paddr < kFlashBase || paddr - kFlashBase > kFlashSize || segment.file_size > kFlashSize - (paddr - kFlashBase))
      throw std::runtime_error("a loadable segment lies outside the 512 KB flash");
    const auto bytes = elf.contents(segment);
    std::copy(bytes.begin(), bytes.end(), flash.begin() + (paddr - kFlashBase));
  }
}

std::vector<ImageSymbol> symbols_of(const rover_tools::ElfImage& image) {
  std::vector<ImageSymbol> out;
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
  // Short contents are padded as erased flash; longer ones are cut off at the flash size.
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
  const bool is_elf = rover_tools::ElfImage::is_elf(bytes);
  // The reader names the file in its own messages.
  const auto elf = is_elf ? rover_tools::ElfImage::parse(std::move(bytes), name) : rover_tools::ElfImage{};
  // Errors thrown in this block do not name the file being loaded, so the catch puts its name in
  // front.
  try {
    if (is_elf) {
      load_segments(elf, image.flash_);
      image.symbols_ = symbols_of(elf);
      // The ELF keeps 0 in entry 7; a flash programmer writes the sum there.
      if (rover_tools::entry(image.flash_, rover_tools::kChecksumEntry) == 0) {
        // An entry that is not 0 is left as it is and has to pass the check below.
        rover_tools::write_boot_checksum(image.flash_);
        image.checksum_written_ = true;
      }
    } else {
      // A raw binary is copied to the start of the flash, so it must at least hold the entries
      // that are summed.
      if (bytes.size() < rover_tools::kChecksummedEntries * 4) throw std::runtime_error("shorter than its vector table");
      if (bytes.size() > kFlashSize) throw std::runtime_error("larger than the 512 KB flash");
      std::copy(bytes.begin(), bytes.end(), image.flash_.begin());
      // A raw binary carries no symbols: for rover.bin they come from rover.elf in the same
      // directory, and without that file the list stays empty.
      auto beside = path;
      beside.replace_extension(".elf");
      if (std::filesystem::exists(beside)) image.symbols_ = symbols_of(rover_tools::ElfImage::load(beside));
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
  // With duplicate names the first in the image's order wins.
  for (const auto& s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

// Throws if the four bytes are not all inside the flash.
std::uint32_t FirmwareImage::word(std::uint32_t address) const { return le32(flash_, address - kFlashBase); }

}  // namespace sim::cpu
