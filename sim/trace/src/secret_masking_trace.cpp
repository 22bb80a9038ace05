/*
 * Masks a secret's bytes in a trace's serial records before they reach the next sink. Bytes are
 * matched per port and direction, because streams interleave in one trace. While a candidate is
 * open, records of every kind queue behind it, so their order is kept; release() sends on what no
 * candidate still needs, and flush() gives up the candidates and empties the queue.
 */
#include "sim/trace/secret_masking_trace.h"

#include <cstdio>
#include <optional>

#include "sim/trace/trace_fields.h"

namespace sim {

SecretMaskingTrace::SecretMaskingTrace(std::string secret, TraceSink& next) : secret_(std::move(secret)), next_(next) {}

bool SecretMaskingTrace::matches_prefix(const Candidate& c) const {
  if (c.size() > secret_.size()) return false;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (c[i].second != static_cast<std::uint8_t>(secret_[i])) return false;
  return true;
}

void SecretMaskingTrace::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (secret_.empty() || (held_.empty() && ev != "uart")) return next_.record(t, ev, fields);
  std::optional<std::size_t> stream;
  std::uint8_t byte = 0;
  if (ev == "uart") {
    const auto port = trace_field_unsigned(fields, "port");
    const auto dir = trace_field_text(fields, "dir");
    const auto value = trace_field_unsigned(fields, "byte");
    if (port && *port <= 3 && dir && value && *value <= 0xFF) {
      stream = *port * 2 + (*dir == "rx" ? 1 : 0);
      byte = static_cast<std::uint8_t>(*value);
    }
  }
  // Nothing held and no secret beginning here: straight through, as nearly every record goes.
  if (held_.empty() && (!stream || byte != static_cast<std::uint8_t>(secret_.front())))
    return next_.record(t, ev, fields);
  // Sequence numbers survive pops from the queue: release() raises first_seq_ with each record it
  // removes, so s - first_seq_ stays the record's index in held_.
  const std::uint64_t seq = first_seq_ + held_.size();
  held_.push_back(Held{t, std::string(ev), std::string(fields), false});
  if (stream) {
    Candidate& c = candidates_[*stream];
    // With secret "aab" and bytes a, a, a, b, the third a drops only the first one, so the b still
    // completes a match.
    c.emplace_back(seq, byte);
    // Drop from the front until what is left could still begin the secret.
    while (!c.empty() && !matches_prefix(c)) c.pop_front();
    if (c.size() == secret_.size()) {
      for (const auto& [s, b] : c) held_[static_cast<std::size_t>(s - first_seq_)].masked = true;
      c.clear();
    }
  }
  release();
}

void SecretMaskingTrace::release() {
  // Everything older than the oldest byte that may still turn out to be the secret's.
  std::uint64_t keep_from = first_seq_ + held_.size();
  // With records 10 to 14 held and candidates starting at 12 and 14, only 10 and 11 go out.
  for (const Candidate& c : candidates_)
    if (!c.empty() && c.front().first < keep_from) keep_from = c.front().first;
  while (!held_.empty() && first_seq_ < keep_from) {
    const Held& h = held_.front();
    if (h.masked) {
      char fields[64];
      std::snprintf(fields, sizeof fields, "\"port\":%llu,\"dir\":\"%.*s\",\"byte\":%u",
                    static_cast<unsigned long long>(trace_field_unsigned(h.fields, "port").value_or(0)),
                    static_cast<int>(trace_field_text(h.fields, "dir").value_or("").size()),
                    trace_field_text(h.fields, "dir").value_or("").data(), unsigned{kMaskByte});
      next_.record(h.t, h.ev, fields);
    } else {
      next_.record(h.t, h.ev, h.fields);
    }
    held_.pop_front();
    ++first_seq_;
  }
}

// Records already marked stay masked; a match left incomplete goes out as it came.
void SecretMaskingTrace::flush() {
  for (Candidate& c : candidates_) c.clear();
  release();
}

}  // namespace sim
