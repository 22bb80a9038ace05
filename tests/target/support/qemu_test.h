// What the target tests on QEMU share: a check that ends the run with a failure status and
// a message on the host console, and the end of a passing run.
#pragma once

#include <cstdint>

// Prints `text` on the host console (semihosting).
void TestPrint(const char* text);
void TestPrintNumber(const char* label, std::uint32_t value);

// Ends the run: QEMU exits with status 0.
[[noreturn]] void TestPass();
// Ends the run with status 1 after printing where and what failed.
[[noreturn]] void TestFail(const char* file, int line, const char* what);

#define TEST_CHECK(condition)                                        \
  do {                                                               \
    if (!(condition)) TestFail(__FILE__, __LINE__, #condition);      \
  } while (0)

// Reads BASEPRI: the kernel's mask as the core sees it.
inline std::uint32_t TestBasepri() {
  std::uint32_t value;
  __asm volatile("mrs %0, basepri" : "=r"(value));
  return value;
}

// The NVIC registers the tests use to enable, prioritise and pend an interrupt.
inline volatile std::uint32_t& NvicIser0() { return *reinterpret_cast<volatile std::uint32_t*>(0xE000E100UL); }
inline volatile std::uint32_t& NvicIspr0() { return *reinterpret_cast<volatile std::uint32_t*>(0xE000E200UL); }
inline volatile std::uint8_t& NvicPriority(int irq) {
  return *reinterpret_cast<volatile std::uint8_t*>(0xE000E400UL + static_cast<std::uint32_t>(irq));
}
