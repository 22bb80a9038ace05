// Semihosting on the Cortex-M3: requests go to the debugger through `bkpt 0xAB`. The
// console is a host handle obtained by opening ":tt"; a handle that was never opened
// prints nothing, so the write opens it on first use and keeps it.
#include "semihost.h"

#include <array>

namespace {

// ":tt" with these modes is the host's standard output and standard error.
constexpr std::uint32_t kModeWrite = 4;
constexpr std::uint32_t kModeAppend = 8;
constexpr int kNotOpened = -1;

int g_stdoutHandle = kNotOpened;
int g_stderrHandle = kNotOpened;

int OpenConsole(std::uint32_t mode) {
  static constexpr char kConsoleName[] = ":tt";
  const std::array<std::uint32_t, 3> block{reinterpret_cast<std::uint32_t>(kConsoleName), mode,
                                           sizeof(kConsoleName) - 1};
  return SemihostCall(kSemihostOpen, block.data());
}

// Two tasks racing here at worst both open the console; either handle is valid.
int ConsoleHandle(int& cached, std::uint32_t mode) {
  if (cached == kNotOpened) cached = OpenConsole(mode);
  return cached;
}

}  // namespace

int SemihostCall(std::uint32_t operation, const void* block) {
  int result;
  __asm volatile(
      "mov r0, %1\n\t"
      "mov r1, %2\n\t"
      "bkpt 0xAB\n\t"
      "mov %0, r0"
      : "=r"(result)
      : "r"(operation), "r"(block)
      : "r0", "r1", "memory");
  return result;
}

void SemihostExit(int status) {
  // ADP_Stopped_ApplicationExit, with the status the host process exits with.
  const std::array<std::uint32_t, 2> block{0x20026, static_cast<std::uint32_t>(status)};
  SemihostCall(kSemihostExitExtended, block.data());
  for (;;) __asm volatile("");
}

int __write(int handle, const char* buffer, std::size_t length) {
  int host = handle;
  if (handle == 0 || handle == 1) {
    host = ConsoleHandle(g_stdoutHandle, kModeWrite);
  } else if (handle == 2) {
    host = ConsoleHandle(g_stderrHandle, kModeAppend);
  }
  if (host == kNotOpened) return static_cast<int>(length);  // nothing was written
  const std::array<std::uint32_t, 3> block{static_cast<std::uint32_t>(host), reinterpret_cast<std::uint32_t>(buffer),
                                           static_cast<std::uint32_t>(length)};
  return SemihostCall(kSemihostWrite, block.data());
}
