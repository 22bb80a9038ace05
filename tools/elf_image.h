// A reader of 32-bit little-endian ELF files, as the arm-none-eabi linker writes them:
// the section table, the symbol table and the bytes at a loaded address. Enough for the
// image tools to check what the link produced without the cross binutils.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rover_tools {

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;

  static constexpr std::uint32_t kTypeNoBits = 8;
  static constexpr std::uint32_t kFlagAlloc = 0x2;
  bool allocated() const { return (flags & kFlagAlloc) != 0; }
  bool occupies_file() const { return type != kTypeNoBits; }
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;  // STT_*: 1 an object, 2 a function

  static constexpr std::uint8_t kTypeFunction = 2;
  bool function() const { return type == kTypeFunction; }
};

class ElfImage {
 public:
  // Throws std::runtime_error naming the file and what is wrong with it.
  static ElfImage load(const std::filesystem::path& path);

  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  std::optional<ElfSection> section(const std::string& name) const;
  std::optional<ElfSymbol> symbol(const std::string& name) const;
  // The 32-bit word stored at a loaded address, if a section with contents holds it.
  std::optional<std::uint32_t> word_at(std::uint32_t address) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

// The whole file, or std::runtime_error naming it.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace rover_tools
