// Keeps a secret (the Wi-Fi passphrase) out of every trace file: wherever its bytes pass on
// a serial line, in either direction, the "uart" records carry '*' instead. While a line's
// latest bytes could still be the secret's beginning, records are held back, all of them
// and in order, so that what reaches the next sink keeps the trace's order and times.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

class SecretMaskingTrace final : public TraceSink {
 public:
  static constexpr std::uint8_t kMaskByte = '*';

  // `next` must outlive this sink. An empty secret masks nothing.
  SecretMaskingTrace(std::string secret, TraceSink& next);
  ~SecretMaskingTrace() override { flush(); }
  SecretMaskingTrace(const SecretMaskingTrace&) = delete;
  SecretMaskingTrace& operator=(const SecretMaskingTrace&) = delete;

  void record(Nanos t, std::string_view ev, std::string_view fields) override;
  // Passes on every held record: at the end of a run a partial match cannot complete.
  void flush();

 private:
  struct Held {
    Nanos t;
    std::string ev;
    std::string fields;
    bool masked;
  };
  // Per line and direction: the held byte records that still match the secret's
  // beginning, as (sequence number, byte).
  using Candidate = std::deque<std::pair<std::uint64_t, std::uint8_t>>;

  bool matches_prefix(const Candidate& c) const;
  void release();

  std::string secret_;
  TraceSink& next_;
  std::deque<Held> held_;
  std::uint64_t first_seq_ = 0;  // sequence number of held_.front()
  std::array<Candidate, 8> candidates_;  // index: port * 2 + (rx ? 1 : 0)
};

}  // namespace sim
