/*
 * Writes each trace record as one JSON object on a line of its own, through a large stdio buffer;
 * without an open file, records and flushes do nothing.
 */
#include "sim/json_lines_trace.h"

namespace sim {
namespace {
constexpr std::size_t kBufferBytes = 1 << 20;
}

JsonLinesTrace::JsonLinesTrace(const std::string& path)
    : file_(std::fopen(path.c_str(), "w")), buffer_(std::make_unique<char[]>(kBufferBytes)) {
  if (file_) std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferBytes);
}

JsonLinesTrace::~JsonLinesTrace() { flush(); }

void JsonLinesTrace::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (!file_) return;
  // The fields arrive as ready JSON members without braces and are pasted in as they are; the
  // comma before them appears only when there are some.
  std::fprintf(file_.get(), "{\"t\":%llu,\"ev\":\"%.*s\"%s%.*s}\n", static_cast<unsigned long long>(t),
               static_cast<int>(ev.size()), ev.data(), fields.empty() ? "" : ",", static_cast<int>(fields.size()),
               fields.data());
}

void JsonLinesTrace::flush() {
  if (file_) std::fflush(file_.get());
}

}  // namespace sim
