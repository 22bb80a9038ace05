// What the target tests on QEMU share: a check that ends the run with a failure status and
// a message on the host console, and the end of a passing run. Valid C and C++, so that a
// test can call the kernel from C.
#ifndef QEMU_TEST_H
#define QEMU_TEST_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Prints `text` on the host console (semihosting).
void TestPrint(const char* text);
void TestPrintNumber(const char* label, uint32_t value);

// Ends the run: QEMU exits with status 0.
__attribute__((noreturn)) void TestPass(void);
// Ends the run with status 1 after printing where and what failed.
__attribute__((noreturn)) void TestFail(const char* file, int line, const char* what);

#ifdef __cplusplus
}
#endif

#define TEST_CHECK(condition)                                        \
  do {                                                               \
    if (!(condition)) TestFail(__FILE__, __LINE__, #condition);      \
  } while (0)

// Reads BASEPRI: the kernel's mask as the core sees it.
static inline uint32_t TestBasepri(void) {
  uint32_t value;
  __asm volatile("mrs %0, basepri" : "=r"(value));
  return value;
}

#ifdef __cplusplus
// A task name as the kernel interface takes it (signed char) from a string literal.
inline const signed char* TaskName(const char* name) { return reinterpret_cast<const signed char*>(name); }

// The NVIC registers the tests use to enable, prioritise and pend an interrupt.
inline volatile std::uint32_t& NvicIser0() { return *reinterpret_cast<volatile std::uint32_t*>(0xE000E100UL); }
inline volatile std::uint32_t& NvicIspr0() { return *reinterpret_cast<volatile std::uint32_t*>(0xE000E200UL); }
inline volatile std::uint8_t& NvicPriority(int irq) {
  return *reinterpret_cast<volatile std::uint8_t*>(0xE000E400UL + static_cast<std::uint32_t>(irq));
}
#endif

#endif
