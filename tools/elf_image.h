// A reader of 32-bit little-endian ELF files, as the arm-none-eabi linker writes them:
// the program's loadable segments, the section table, the symbol table and the bytes at a
// loaded address. Enough for the image tools to check what the link produced without the
// cross binutils, and for the simulator to load the image into its flash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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
  std::uint32_t link = 0;     // a relocation section's symbol table
  std::uint32_t info = 0;     // a relocation section's target section (its index)
  std::uint32_t entsize = 0;  // bytes of one entry of a table

  static constexpr std::uint32_t kTypeRel = 9;
  static constexpr std::uint32_t kTypeNoBits = 8;
  static constexpr std::uint32_t kFlagAlloc = 0x2;
  bool allocated() const { return (flags & kFlagAlloc) != 0; }
  bool occupies_file() const { return type != kTypeNoBits; }
};

struct ElfSegment {
  std::uint32_t type = 0;
  std::uint32_t offset = 0;
  std::uint32_t physical_address = 0;  // where a programmer writes it: the load address
  std::uint32_t file_size = 0;

  static constexpr std::uint32_t kTypeLoad = 1;
  bool loadable() const { return type == kTypeLoad; }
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
  // From the file's bytes already read; `name` names it in the messages.
  static ElfImage parse(std::vector<std::uint8_t> bytes, const std::string& name);
  static bool is_elf(std::span<const std::uint8_t> bytes);

  static constexpr std::uint16_t kMachineArm = 40;
  std::uint16_t machine() const { return machine_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  // A segment's bytes in the file (its file_size of them).
  std::span<const std::uint8_t> contents(const ElfSegment& segment) const;
  // A section's bytes in the file (none for one without contents).
  std::span<const std::uint8_t> contents(const ElfSection& section) const;
  // The whole file, as read.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  std::optional<ElfSection> section(const std::string& name) const;
  std::optional<ElfSymbol> symbol(const std::string& name) const;
  // The 32-bit word stored at a loaded address, if a section with contents holds it.
  std::optional<std::uint32_t> word_at(std::uint32_t address) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint16_t machine_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

// The whole file, or std::runtime_error naming it.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace rover_tools
