// The device-side receiver. Frames are kept only while the hunt may still reach them; every
// sample is a read of the sender's waveform at a tick of the receiver's own clock, so the
// outcome follows from the two rates and the phase alone, with no per-tick event.
#include "sim/chip/line_receiver.h"

#include <algorithm>
#include <cmath>

namespace sim {

LineFrame make_line_frame(Nanos start, double bit_ns, std::uint8_t data, unsigned data_bits, bool odd_parity,
                          unsigned stop_bits) {
  LineFrame f;
  f.start = start;
  f.bit_ns = bit_ns;
  f.data = static_cast<std::uint8_t>(data & ((1u << data_bits) - 1));
  unsigned levels = static_cast<unsigned>(f.data) << 1;  // start bit 0 below the data
  unsigned bits = 1 + data_bits;
  if (odd_parity) {
    const unsigned ones = static_cast<unsigned>(__builtin_popcount(f.data));
    levels |= ((ones & 1) == 0 ? 1u : 0u) << bits;
    ++bits;
  }
  for (unsigned s = 0; s < stop_bits; ++s) levels |= 1u << bits++;
  f.bits = static_cast<std::uint8_t>(bits);
  f.levels = static_cast<std::uint16_t>(levels);
  return f;
}

std::string_view receive_outcome_name(ReceiveOutcome outcome) {
  switch (outcome) {
    case ReceiveOutcome::kOk: return "ok";
    case ReceiveOutcome::kWrongBits: return "bits";
    case ReceiveOutcome::kFramingError: return "framing";
    case ReceiveOutcome::kLost: return "lost";
  }
  return "?";
}

LineReceiver::LineReceiver(double baud)
    : baud_(baud), tick_ns_(1e9 / (kTicksPerBit * baud)), ticks_per_ns_(kTicksPerBit * baud / 1e9) {}

void LineReceiver::add(const LineFrame& frame) { frames_.push_back(Held{frame}); }

std::uint64_t LineReceiver::first_tick_from(double t) const {
  if (t <= 0) return 0;
  auto n = static_cast<std::uint64_t>(std::ceil(t * ticks_per_ns_));
  while (n > 0 && tick_time(n - 1) >= t) --n;
  while (tick_time(n) < t) ++n;
  return n;
}

int LineReceiver::level(double t) const {
  for (const Held& h : frames_) {
    const double start = static_cast<double>(h.frame.start);
    if (t < start) return 1;  // idle before this frame
    const auto bit = static_cast<unsigned>((t - start) / h.frame.bit_ns);
    if (bit < h.frame.bits) return (h.frame.levels >> bit) & 1;
  }
  return 1;
}

bool LineReceiver::find_start(double known_until, std::uint64_t& tick, std::size_t& frame, unsigned& bit) {
  const double hunt_time = tick_time(hunt_);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const LineFrame& f = frames_[i].frame;
    const double start = static_cast<double>(f.start);
    unsigned b = 0;
    while (b < f.bits) {
      if (((f.levels >> b) & 1) != 0) {
        ++b;
        continue;
      }
      unsigned e = b;
      while (e < f.bits && ((f.levels >> e) & 1) == 0) ++e;
      const double low_from = start + b * f.bit_ns;
      const double low_until = start + e * f.bit_ns;
      const unsigned run = b;
      b = e;
      if (low_until <= hunt_time) continue;
      const std::uint64_t n = std::max(hunt_, first_tick_from(low_from));
      if (tick_time(n) >= low_until) continue;  // no sample inside this run
      if (tick_time(n) >= known_until) {
        hunt_ = n;  // every tick before it was high or inside a run it cannot start in
        return false;
      }
      if (n > 0 && tick_time(n - 1) >= low_from) continue;  // already low at the sample before
      tick = n;
      frame = i;
      bit = run;
      return true;
    }
  }
  hunt_ = std::max(hunt_, first_tick_from(known_until));
  return false;
}

// A frame whose low bits all lie before the hunt reads as idle line from there on.
void LineReceiver::drop_passed_frames() {
  const double hunt_time = tick_time(hunt_);
  while (!frames_.empty()) {
    const Held& h = frames_.front();
    const unsigned last_low = 31 - static_cast<unsigned>(__builtin_clz(~static_cast<unsigned>(h.frame.levels) &
                                                                        ((1u << h.frame.bits) - 1)));
    if (static_cast<double>(h.frame.start) + (last_low + 1) * h.frame.bit_ns > hunt_time) break;
    if (!h.began) out_.push_back(ReceivedByte{ReceiveOutcome::kLost, h.frame.data, h.frame.data, h.frame.tag});
    frames_.pop_front();
  }
}

bool LineReceiver::samples_fit(double bit_ns) {
  if (bit_ns == fit_bit_ns_) return fit_;
  fit_bit_ns_ = bit_ns;
  fit_ = true;
  // Sample k of the frame lies between kStartCheckTicks + 16k and one tick more after the
  // start edge; with a margin, so that rounding cannot tell the two ways apart.
  constexpr double kMargin = 1e-6;
  for (unsigned k = 0; k < 10; ++k) {
    const double earliest = (kStartCheckTicks + kTicksPerBit * k) * tick_ns_ / bit_ns;
    const double latest = (kStartCheckTicks + kTicksPerBit * k + 1) * tick_ns_ / bit_ns;
    if (earliest < k + kMargin || latest > k + 1 - kMargin) fit_ = false;
  }
  return fit_;
}

bool LineReceiver::take_clean_frame(double known_until) {
  Held& h = frames_.front();
  const LineFrame& f = h.frame;
  if (f.bits != 10 || f.levels != ((unsigned{f.data} << 1) | (1u << 9))) return false;
  const double start = static_cast<double>(f.start);
  // The sample before the first one at or after the start edge must be part of the hunt.
  if ((hunt_ > 0 && tick_time(hunt_ - 1) >= start) || !samples_fit(f.bit_ns)) return false;
  const std::uint64_t stop = first_tick_from(start) + kStartCheckTicks + 9 * kTicksPerBit;
  if (tick_time(stop) >= known_until) return false;
  h.began = true;
  out_.push_back(ReceivedByte{ReceiveOutcome::kOk, f.data, f.data, f.tag});
  hunt_ = stop + 1;
  drop_passed_frames();
  return true;
}

const std::vector<ReceivedByte>& LineReceiver::decode(Nanos known_until_ns) {
  out_.clear();
  pending_until_ = 0;
  const auto known_until = static_cast<double>(known_until_ns);
  for (;;) {
    if (frames_.empty()) break;  // idle line: nothing to hunt in
    if (frames_.size() == 1 && take_clean_frame(known_until)) continue;
    std::uint64_t first_low = 0;
    std::size_t frame = 0;
    unsigned bit = 0;
    if (!find_start(known_until, first_low, frame, bit)) break;
    const std::uint64_t check = first_low + kStartCheckTicks;
    const std::uint64_t stop = check + 9 * kTicksPerBit;
    if (tick_time(stop) >= known_until) {
      hunt_ = first_low;  // decided once the line is known past the stop sample
      pending_until_ = tick_time(stop);
      break;
    }
    if (level(tick_time(check)) != 0) {  // a false start: hunt on
      hunt_ = check + 1;
      drop_passed_frames();
      continue;
    }
    std::uint8_t byte = 0;
    for (unsigned k = 0; k < 8; ++k)
      byte = static_cast<std::uint8_t>(byte | level(tick_time(check + (k + 1) * kTicksPerBit)) << k);
    const bool stop_high = level(tick_time(stop)) != 0;
    Held& h = frames_[frame];
    const bool aligned = bit == 0;
    if (aligned) h.began = true;
    ReceiveOutcome outcome = ReceiveOutcome::kOk;
    if (!stop_high) {
      outcome = ReceiveOutcome::kFramingError;
    } else if (!aligned || byte != h.frame.data) {
      outcome = ReceiveOutcome::kWrongBits;
    }
    out_.push_back(ReceivedByte{outcome, byte, h.frame.data, h.frame.tag});
    hunt_ = stop + 1;
    drop_passed_frames();
  }
  drop_passed_frames();
  return out_;
}

}  // namespace sim
