/*
 * Writes each trace record as one line of JSON, assembled in a reused string and handed to a fully
 * buffered stream, so a failed write may show only at a later record or in flush().
 */
#include "sim/trace/json_lines_trace.h"

#include <cerrno>
#include <charconv>

namespace sim {
namespace {
constexpr std::size_t kBufferBytes = 1 << 20;
}

JsonLinesTrace::JsonLinesTrace(const std::string& path)
    : file_(std::fopen(path.c_str(), "w")), buffer_(std::make_unique<char[]>(kBufferBytes)) {
  // setvbuf() must come before any other operation on the stream.
  if (file_) std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferBytes);
}

JsonLinesTrace::~JsonLinesTrace() { flush(); }

void JsonLinesTrace::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (!file_ || error_ != 0) return;
  // Built by hand and written at once: a run writes millions of these.
  line_.assign("{\"t\":");
  char digits[24];
  line_.append(digits, std::to_chars(digits, digits + sizeof digits, t).ptr);
  line_.append(",\"ev\":\"").append(ev).push_back('"');
  // Without fields there is no comma either, as one before the closing brace is invalid JSON.
  if (!fields.empty()) line_.append(1, ',').append(fields);
  line_.append("}\n");
  if (std::fwrite(line_.data(), 1, line_.size(), file_.get()) != line_.size()) error_ = errno != 0 ? errno : EIO;
}

void JsonLinesTrace::flush() {
  if (!file_ || error_ != 0) return;
  if (std::fflush(file_.get()) != 0) error_ = errno != 0 ? errno : EIO;
}

}  // namespace sim
