// The flashable image as the chip's flash holds it: 512 KB from address 0, loaded from the
// linker's ELF (its loadable segments at their load addresses) or from the flat .bin, with
// the boot checksum checked as the boot ROM checks it. The ELF's symbols name the places
// the simulator needs to find (the spin primitives, the kernel's current task).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::cpu {

inline constexpr std::uint32_t kFlashBase = 0x00000000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kSramBase = 0x10000000;
inline constexpr std::uint32_t kSramSize = 32 * 1024;
// The two 16 KB blocks of AHB SRAM, one after the other; the firmware places nothing there.
inline constexpr std::uint32_t kAhbSramBase = 0x2007C000;
inline constexpr std::uint32_t kAhbSramSize = 32 * 1024;

struct ImageSymbol {
  std::string name;
  std::uint32_t address = 0;  // Thumb bit cleared for functions
  std::uint32_t size = 0;
};

class FirmwareImage {
 public:
  // An ELF or a .bin (by its first bytes). A .bin takes its symbols from the ELF of the same
  // name beside it, if there is one. Throws std::runtime_error with a message naming the
  // file and what is wrong: unreadable, not an image, too big for the flash, or a boot
  // checksum the boot ROM would refuse.
  static FirmwareImage load(const std::filesystem::path& path);
  // From bytes already in memory (tests): the flash contents from address 0.
  static FirmwareImage from_flash(std::vector<std::uint8_t> flash, std::vector<ImageSymbol> symbols);

  const std::vector<std::uint8_t>& flash() const { return flash_; }  // kFlashSize bytes, erased as 0xFF
  const std::vector<ImageSymbol>& symbols() const { return symbols_; }
  std::optional<ImageSymbol> symbol(std::string_view name) const;
  std::uint32_t word(std::uint32_t address) const;
  // Where the boot checksum came from: checked in the file, or written at load time
  // because the ELF leaves entry 7 at 0 (as a flash programmer writes it).
  bool checksum_written_at_load() const { return checksum_written_; }

 private:
  std::vector<std::uint8_t> flash_;
  std::vector<ImageSymbol> symbols_;
  bool checksum_written_ = false;
};

// The sum of vector entries 0..7 must be 0 for the boot ROM to start the image.
bool boot_checksum_valid(const std::vector<std::uint8_t>& flash);

}  // namespace sim::cpu
