// ARM semihosting requests to an attached debugger (or QEMU with -semihosting): the C
// library's low-level write onto the host console, and the end of a test run with a
// status. Without a debugger the request's breakpoint is a hard fault.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kSemihostOpen = 0x01;
inline constexpr std::uint32_t kSemihostWrite = 0x05;
inline constexpr std::uint32_t kSemihostExit = 0x18;
inline constexpr std::uint32_t kSemihostExitExtended = 0x20;

// One request: operation in r0, the parameter block's address in r1; returns r0.
int SemihostCall(std::uint32_t operation, const void* block);

// Ends the run; the debugger (QEMU) exits with `status`.
[[noreturn]] void SemihostExit(int status);

// The C library's low-level write, bound by hostecho: writes `length` bytes on `handle`
// (0 and 1 the host's standard output, 2 its standard error, any other an open host
// handle) and returns the semihosting result unchanged: 0 when every byte was written,
// otherwise the number of bytes not written.
int __write(int handle, const char* buffer, std::size_t length);
