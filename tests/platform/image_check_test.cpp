// Checks of the linked firmware image: the vector table as the boot loader and the core
// read it, the checksum of the flashable binary, and what must stay out of the image.
// The target build runs it with ROVER_FIRMWARE_ELF and ROVER_FIRMWARE_BIN set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "boot_checksum.h"
#include "dead_debug_references.h"
#include "elf_image.h"

namespace {

using rover_tools::ElfImage;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct FirmwareImage : ::testing::Test {
  static void SetUpTestSuite() {
    if (env("ROVER_FIRMWARE_ELF").empty() || env("ROVER_FIRMWARE_BIN").empty()) return;
    elf = std::make_unique<ElfImage>(ElfImage::load(env("ROVER_FIRMWARE_ELF")));
    bin = rover_tools::read_file(env("ROVER_FIRMWARE_BIN"));
  }
  void SetUp() override {
    ASSERT_TRUE(elf) << "set ROVER_FIRMWARE_ELF and ROVER_FIRMWARE_BIN to the built image";
  }
  static std::uint32_t vector(std::uint32_t entry) {
    const auto table = elf->symbol("g_pfnVectors");
    EXPECT_TRUE(table.has_value());
    const auto word = elf->word_at((table ? table->value : 0) + 4 * entry);
    EXPECT_TRUE(word.has_value()) << "entry " << entry;
    return word.value_or(0xFFFFFFFF);
  }
  static inline std::unique_ptr<ElfImage> elf;
  static inline std::vector<std::uint8_t> bin;
};

TEST_F(FirmwareImage, VectorTableLiesAtFlashAddressZeroWith51Entries) {
  const auto table = elf->symbol("g_pfnVectors");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->value, 0u);
  EXPECT_EQ(table->size, 51u * 4);
}

TEST_F(FirmwareImage, StackTopAndResetEntry) {
  EXPECT_EQ(vector(0), 0x10008000u);
  const auto reset = elf->symbol("ResetISR");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(vector(1), reset->value);
  EXPECT_EQ(vector(1) & 1u, 1u) << "a Thumb address";
}

TEST_F(FirmwareImage, ReservedEntriesAndTheChecksumEntryAreZeroInTheElf) {
  for (std::uint32_t entry : {7u, 8u, 9u, 10u, 13u}) EXPECT_EQ(vector(entry), 0u) << "entry " << entry;
}

TEST_F(FirmwareImage, HandlersAreBoundByName) {
  struct Binding {
    std::uint32_t entry;
    const char* handler;
  };
  for (const Binding b : {Binding{11, "vPortSVCHandler"}, Binding{14, "xPortPendSVHandler"},
                          Binding{15, "xPortSysTickHandler"}, Binding{21, "UART0_IRQHandler"},
                          Binding{22, "UART1_IRQHandler"}, Binding{24, "UART3_IRQHandler"},
                          Binding{16, "IntDefaultHandler"}, Binding{23, "IntDefaultHandler"},
                          Binding{50, "IntDefaultHandler"}}) {
    const auto symbol = elf->symbol(b.handler);
    ASSERT_TRUE(symbol.has_value()) << b.handler;
    EXPECT_EQ(vector(b.entry), symbol->value) << "entry " << b.entry << " should be " << b.handler;
  }
  // The serial handlers are the driver's, not the default.
  EXPECT_NE(elf->symbol("UART0_IRQHandler")->value, elf->symbol("IntDefaultHandler")->value);
}

TEST_F(FirmwareImage, FlashableBinaryCarriesTheBootChecksum) {
  ASSERT_GE(bin.size(), 51u * 4);
  EXPECT_EQ(rover_tools::vector_sum(bin), 0u);
  EXPECT_NE(rover_tools::entry(bin, 7), 0u);
  for (std::uint32_t entry = 0; entry < 51; ++entry) {
    if (entry != 7) {
      EXPECT_EQ(rover_tools::entry(bin, entry), vector(entry)) << "entry " << entry;
    }
  }
}

TEST_F(FirmwareImage, ModulesOutsideTheImageStayOut) {
  for (const auto& symbol : elf->symbols()) {
    EXPECT_EQ(symbol.name.find("hostecho"), std::string::npos) << symbol.name;
    EXPECT_EQ(symbol.name.find("Ostrand"), std::string::npos) << symbol.name;
  }
}

TEST_F(FirmwareImage, TheCLibraryHasNoHeap) {
  const auto sbrk = elf->symbol("_sbrk");
  if (!sbrk) GTEST_SKIP() << "nothing in the image asks the C library for memory";
  // Our refusal, not newlib's: it is a handful of instructions, not a growing break.
  EXPECT_LT(sbrk->size, 32u);
}

// The debugging information's references to code the linker dropped point nowhere, not at
// the vector table: the build's step found some and left nothing to do, and the image's
// code and data are those of the same link without the step.
TEST_F(FirmwareImage, DebugReferencesToDroppedCodePointNowhereAndTheCodeIsAsLinked) {
  ASSERT_FALSE(env("ROVER_FIRMWARE_RELOCATIONS_ELF").empty());
  const auto linked = ElfImage::load(env("ROVER_FIRMWARE_RELOCATIONS_ELF"));
  const auto fix = rover_tools::mark_dead_debug_references(*elf, linked);
  EXPECT_GT(fix.references, 0u);
  EXPECT_TRUE(fix.bytes == elf->bytes()) << "a reference to dropped code still holds what the linker wrote";
  std::vector<std::vector<std::uint8_t>> ours, theirs;
  for (const auto& s : elf->segments())
    if (s.loadable()) ours.emplace_back(elf->contents(s).begin(), elf->contents(s).end());
  for (const auto& s : linked.segments())
    if (s.loadable()) theirs.emplace_back(linked.contents(s).begin(), linked.contents(s).end());
  EXPECT_FALSE(ours.empty());
  EXPECT_TRUE(ours == theirs) << "the image's loadable bytes differ from the link's";
}

}  // namespace
