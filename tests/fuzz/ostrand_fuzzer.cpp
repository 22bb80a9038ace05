// libFuzzer target: the telemetry client's fetch parse and report, and the driver's log
// line, fed with arbitrary input. The first byte picks the case:
//   0  OstrandGetDato, the rest as the service's reply to every window;
//   1  OstrandSendDato of the next four bytes' value, the rest as the reply;
//   2  WiflyLogLine with a head, a text and a tail cut from the rest at NUL bytes: the
//      console must show the three in full, in order, in pieces that each fit BUFSIZE.
// AddressSanitizer and UndefinedBehaviorSanitizer catch any write past a buffer or an
// undefined conversion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module_port_harness.h"
#include "ostrand.h"
#include "wifly.h"

namespace {

// The next NUL-terminated piece of [p, end), at most `limit` characters.
std::string Piece(const std::uint8_t*& p, const std::uint8_t* end, std::size_t limit) {
  std::string s;
  while (p < end && *p != 0 && s.size() < limit) s += static_cast<char>(*p++);
  while (p < end && *p != 0) ++p;
  if (p < end) ++p;  // past the NUL
  return s;
}

void LogLineShowsEverything(const std::uint8_t* p, const std::uint8_t* end) {
  // The head is what a caller formats into buffLog before the call.
  const std::string head = Piece(p, end, BUFSIZE - 1);
  const std::string text = Piece(p, end, 4 * BUFSIZE);
  const std::string tail = Piece(p, end, 16);
  std::memset(buffLog, 0, BUFSIZE);
  std::memcpy(buffLog, head.data(), head.size());
  fuzz_harness::console().clear();
  WiflyLogLine(3, text.c_str(), tail.c_str());
  if (fuzz_harness::console() != head + text + tail) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  const std::uint8_t* end = data + size;
  fuzz_harness::console().clear();
  switch (data[0] % 3) {
    case 0:
      fuzz_harness::set_reply(rest, static_cast<std::size_t>(end - rest));
      OstrandGetDato();
      break;
    case 1: {
      std::uint32_t dato = 0;
      for (int i = 0; i < 4 && rest < end; ++i) dato = dato << 8 | *rest++;
      fuzz_harness::set_reply(rest, static_cast<std::size_t>(end - rest));
      OstrandSendDato(dato);
      break;
    }
    default:
      LogLineShowsEverything(rest, end);
      return 0;
  }
  // The exchange buffers stay terminated within their size.
  for (const char* b : {buffTx, buffRx, buffLog})
    if (b[BUFSIZE - 1] != '\0') std::abort();
  return 0;
}
