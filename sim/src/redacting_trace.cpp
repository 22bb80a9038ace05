/*
 * Passes trace records on to the next sink with a secret masked. A uart record carries a single
 * byte, so the secret cannot be found there as text; instead on_uart() follows each stream and,
 * once kSecretCommand has gone by, masks the bytes up to the end of the line. In other records the
 * secret's text is replaced wherever it occurs.
 */
#include "sim/redacting_trace.h"

#include <charconv>

namespace sim {
namespace {

constexpr std::string_view kByteKey = "\"byte\":";

// The text to replace must not be empty, or the search would never advance; record() checks this
// first.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
    out.append(text.substr(from, at - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

RedactingTrace::RedactingTrace(TraceSink& next, std::string secret) : next_(next), secret_(std::move(secret)) {}

void RedactingTrace::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (ev == "uart") return on_uart(t, fields);
  if (!secret_.empty() && fields.find(secret_) != std::string_view::npos) {
    next_.record(t, ev, replace_all(fields, secret_, "********"));
    return;
  }
  next_.record(t, ev, fields);
}

void RedactingTrace::on_uart(Nanos t, std::string_view fields) {
  const auto byte_at = fields.find(kByteKey);
  int byte = -1;
  if (byte_at != std::string_view::npos) {
    const char* first = fields.data() + byte_at + kByteKey.size();
    std::from_chars(first, fields.data() + fields.size(), byte);
  }
  if (byte < 0) return next_.record(t, "uart", fields);

  // The stream is everything before the byte: port and direction.
  const std::string_view stream_key = fields.substr(0, byte_at);
  auto it = streams_.find(stream_key);
  if (it == streams_.end()) it = streams_.emplace(std::string(stream_key), Stream{}).first;
  Stream& s = it->second;

  if (s.masking) {
    // The line end itself goes on unmasked, and matching starts again with it.
    if (byte == '\r' || byte == '\n') {
      s.masking = false;
    } else {
      std::string masked(fields.substr(0, byte_at + kByteKey.size()));
      // The field holds a number, so the mask is the character code, 42.
      masked += std::to_string(static_cast<int>('*'));
      masked += ",\"redacted\":true";
      return next_.record(t, "uart", masked);
    }
  }
  if (byte == kSecretCommand[s.matched]) {
    if (++s.matched == kSecretCommand.size()) {
      s.matched = 0;
      s.masking = true;
    }
  } else {
    // The byte that breaks a match may itself begin the command.
    s.matched = byte == kSecretCommand[0] ? 1 : 0;
  }
  next_.record(t, "uart", fields);
}

}  // namespace sim
