// The start-up code on a Cortex-M3: the data copy, the zeroing (proved on a second boot,
// after the first has dirtied RAM and asked for a system reset), the constructors that
// the C library's start runs, the main stack at the top of RAM, and the console write.
#include <cstdint>
#include <cstring>

#include "qemu_test.h"
#include "semihost.h"

extern "C" std::uint32_t _vStackTop;

namespace {

constexpr std::uint32_t kSecondBootMagic = 0x5EC0B007;
// A word in RAM that no section uses, so it survives the reset: in QEMU's second SRAM, or
// in the LPC1768's AHB SRAM.
#ifdef ROVER_TEST_CHIP_CLOCKS
constexpr std::uintptr_t kSpareRamWord = 0x2007C000UL;
#else
constexpr std::uintptr_t kSpareRamWord = 0x20100000UL;
#endif
volatile std::uint32_t& BootMarker() { return *reinterpret_cast<volatile std::uint32_t*>(kSpareRamWord); }

volatile std::uint32_t g_source_of_constructed = 42;

struct Constructed {
  Constructed() : value(g_source_of_constructed) {}  // not a constant: runs from the init array
  std::uint32_t value;
};

}  // namespace

std::uint32_t g_initialised[4] = {0x12345678, 0x9ABCDEF0, 0x0BADF00D, 0xCAFEBABE};
std::uint32_t g_zeroed[64];
Constructed g_constructed;

int main() {
  TEST_CHECK(g_initialised[0] == 0x12345678 && g_initialised[3] == 0xCAFEBABE);
  for (std::uint32_t word : g_zeroed) TEST_CHECK(word == 0);
  TEST_CHECK(g_constructed.value == 42);
  TEST_CHECK(TestBasepri() == 0);

  std::uint32_t here;
  __asm volatile("mov %0, sp" : "=r"(here));
  const auto top = reinterpret_cast<std::uint32_t>(&_vStackTop);
  TEST_CHECK(here < top && here > top - 256);

  if (BootMarker() != kSecondBootMagic) {
    // First boot: dirty everything the start-up code must set, then reset the system.
    BootMarker() = kSecondBootMagic;
    std::memset(g_zeroed, 0xFF, sizeof g_zeroed);
    g_initialised[0] = 0;
    TestPrint("first boot: RAM dirtied, resetting\n");
    constexpr std::uint32_t kVectKey = 0x05FA0000, kSysResetReq = 1u << 2;
    *reinterpret_cast<volatile std::uint32_t*>(0xE000ED0CUL) = kVectKey | kSysResetReq;
    for (;;) __asm volatile("dsb");
  }
  TestPrint("second boot: data copied and zeroed again\n");

  // The console write reports 0 when every byte went out.
  static constexpr char kLine[] = "semihost: line\r\n";
  TEST_CHECK(__write(0, kLine, sizeof kLine - 1) == 0);
  TEST_CHECK(__write(0, kLine, 0) == 0);
  TestPass();
}
