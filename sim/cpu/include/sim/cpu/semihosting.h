// ARM semihosting as a debugger serves it to the core's `bkpt 0xAB`: operation in r0,
// parameter block (or value) in r1, result back in r0. The console is ":tt" (opened for
// reading, writing or appending: standard input, output and error); writes and
// zero-terminated strings go to the console's writer; an exit ends the run with a status.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace sim::cpu {

class Semihosting {
 public:
  static constexpr std::uint32_t kOpen = 0x01, kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05, kExit = 0x18,
                                 kExitExtended = 0x20;
  static constexpr std::uint32_t kApplicationExit = 0x20026;  // ADP_Stopped_ApplicationExit

  // Reads guest memory; false when the range is not readable.
  using ReadMemory = std::function<bool(std::uint32_t address, std::span<std::uint8_t> out)>;
  // Writes console bytes: handle 1 standard output, 2 standard error.
  using Writer = std::function<void(int handle, std::string_view bytes)>;
  // Ends the run with the status; does not return.
  using Exit = std::function<void(int status)>;

  Semihosting(ReadMemory read, Writer write, Exit exit)
      : read_(std::move(read)), write_(std::move(write)), exit_(std::move(exit)) {}

  // Serves one request and returns what goes into r0. An operation it does not serve
  // returns -1, as a debugger answers one it does not know.
  std::uint32_t call(std::uint32_t operation, std::uint32_t parameter);

 private:
  bool read_words(std::uint32_t address, std::span<std::uint32_t> out);

  ReadMemory read_;
  Writer write_;
  Exit exit_;
};

}  // namespace sim::cpu
