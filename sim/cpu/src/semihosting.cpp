/*
 * Serves the firmware's semihosting requests. call() picks the operation; its parameter is a plain
 * value, the address of text, or the address of a block of words fetched with read_words(). Guest
 * memory is reached through read_, output leaves through write_ as stream 1 or 2, and the end of
 * the program is reported through exit_.
 */
#include "sim/cpu/semihosting.h"

#include <array>
#include <string>
#include <vector>

namespace sim::cpu {
namespace {
constexpr std::uint32_t kStdin = 1, kStdout = 2, kStderr = 3;  // handles as this host numbers them
constexpr std::uint32_t kFailed = 0xFFFFFFFF;
constexpr std::uint32_t kMaxWrite = 1u << 20;
}  // namespace

// Assembles little-endian words: bytes 78 56 34 12 become 0x12345678. On failure out is left
// untouched.
bool Semihosting::read_words(std::uint32_t address, std::span<std::uint32_t> out) {
  std::vector<std::uint8_t> bytes(out.size() * 4);
  if (!read_(address, bytes)) return false;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint32_t>(bytes[4 * i]) | (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
             (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
  return true;
}

std::uint32_t Semihosting::call(std::uint32_t operation, std::uint32_t parameter) {
  switch (operation) {
    case kOpen: {
      std::array<std::uint32_t, 3> block{};  // name, mode, name length
      if (!read_words(parameter, block) || block[2] > 256) return kFailed;
      std::string name(block[2], '\0');
      if (!read_(block[0], std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()))) return kFailed;
      if (name != ":tt") return kFailed;  // no host files: only the console
      // Mode 4 opens stdout and mode 8 stderr; lower modes read.
      if (block[1] < 4) return kStdin;
      return block[1] < 8 ? kStdout : kStderr;
    }
    case kWriteC: {
      std::uint8_t c = 0;
      if (read_(parameter, std::span(&c, 1))) write_(1, std::string_view(reinterpret_cast<char*>(&c), 1));
      return 0;
    }
    case kWrite0: {
      std::string text;
      // Goes byte by byte so nothing beyond the terminator is read; text gathered before an
      // unreadable byte is still written.
      for (std::uint32_t a = parameter; text.size() < kMaxWrite; ++a) {
        std::uint8_t c = 0;
        if (!read_(a, std::span(&c, 1)) || c == 0) break;
        text.push_back(static_cast<char>(c));
      }
      write_(1, text);
      return 0;
    }
    // The result counts bytes not written: 0 is full success, the length means none went out.
    case kWrite: {
      std::array<std::uint32_t, 3> block{};  // handle, buffer, length
      if (!read_words(parameter, block)) return kFailed;
      const std::uint32_t length = block[2];
      if (block[0] != kStdout && block[0] != kStderr) return length;  // not opened: nothing written
      if (length > kMaxWrite) return length;
      std::string text(length, '\0');
      if (!read_(block[1], std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) return length;
      write_(block[0] == kStdout ? 1 : 2, text);
      return 0;
    }
    case kExit:
      exit_(parameter == kApplicationExit ? 0 : 1);
      return 0;
    case kExitExtended: {
      std::array<std::uint32_t, 2> block{};  // reason, status
      if (!read_words(parameter, block)) {
        exit_(1);
        return 0;
      }
      // The status counts only for a normal application exit; other reasons give 1.
      exit_(block[0] == kApplicationExit ? static_cast<int>(block[1]) : 1);
      return 0;
    }
    default:
      return kFailed;
  }
}

}  // namespace sim::cpu
