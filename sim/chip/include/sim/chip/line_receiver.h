// The receiving UART of a device on a serial line (module, motor board, console). It
// samples the chip's transmit line at its own rate, 16 ticks a bit, as such a receiver
// does: the first low sample after a high one starts a frame, the start bit is checked 8
// ticks later (mid-bit; high again is a false start), then each data bit and the stop bit
// is sampled 16 ticks after the one before, and the hunt for the next start begins right
// after the stop bit's sample. The sample clock runs freely from power-on. A sender off
// the receiver's rate shifts the samples along its frame; far enough off, a sample falls
// into the wrong bit (wrong bits) or the stop sample finds the line low (a framing error).
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

// One frame as the sender puts it on the line.
struct LineFrame {
  Nanos start = 0;
  double bit_ns = 0;         // the sender's bit time
  std::uint8_t bits = 0;     // start, data, parity and stop bits
  std::uint16_t levels = 0;  // the line's level in each bit, the start bit in bit 0
  std::uint8_t data = 0;     // the data bits as sent
  std::uint8_t tag = 0;      // the sender's own mark, handed back with the byte begun in it
  double end() const { return static_cast<double>(start) + bits * bit_ns; }
};

// A frame of the low `data_bits` (5 to 8) bits of `data`, least significant first, with
// odd parity if asked, and 1 or 2 stop bits.
LineFrame make_line_frame(Nanos start, double bit_ns, std::uint8_t data, unsigned data_bits = 8,
                          bool odd_parity = false, unsigned stop_bits = 1);

enum class ReceiveOutcome {
  kOk,            // the byte as sent
  kWrongBits,     // a byte with a good stop bit but not the one sent, or begun inside a frame
  kFramingError,  // the stop sample found the line low: the device drops the byte
  kLost,          // a frame in which no byte began
};
std::string_view receive_outcome_name(ReceiveOutcome outcome);  // "ok", "bits", "framing", "lost"

struct ReceivedByte {
  ReceiveOutcome outcome;
  std::uint8_t byte;  // as the receiver assembled it (for a lost frame, the data sent)
  std::uint8_t sent;  // the data of the frame in which the byte began
  std::uint8_t tag;   // that frame's tag
};

// 8 data bits, no parity, 1 stop bit, at `baud` (a chip's divided clock or a device's
// crystal off its nominal rate need not be a whole number).
class LineReceiver {
 public:
  static constexpr unsigned kTicksPerBit = 16;
  static constexpr unsigned kStartCheckTicks = 8;

  explicit LineReceiver(double baud);
  // The rate rounded to a whole baud, as traces show it.
  std::uint32_t baud() const { return static_cast<std::uint32_t>(baud_ + 0.5); }
  double exact_baud() const { return baud_; }

  // The sender's next frame: frames come in time order and do not overlap.
  void add(const LineFrame& frame);
  // Decides every byte that the line, known before `known_until`, allows, in order. The
  // result is valid until the next call.
  const std::vector<ReceivedByte>& decode(Nanos known_until);
  // While a byte has begun but its stop sample lies beyond what was known: that sample's
  // time. 0 otherwise.
  double pending_until() const { return pending_until_; }

 private:
  struct Held {
    LineFrame frame;
    bool began = false;  // a byte began at this frame's start bit
  };
  double tick_time(std::uint64_t tick) const { return static_cast<double>(tick) * tick_ns_; }
  std::uint64_t first_tick_from(double t) const;
  int level(double t) const;
  // The first tick from hunt_ on at which the line is low after a high sample, with the
  // frame and bit it falls in. False when the known line holds none.
  bool find_start(double known_until, std::uint64_t& tick, std::size_t& frame, unsigned& bit);
  void drop_passed_frames();
  // The common case in one step: a lone 8N1 frame that began while the receiver hunted,
  // at a rate whose samples fall into the right bits whatever the phase. Gives the same
  // outcome as sampling it; false when the case does not apply.
  bool take_clean_frame(double known_until);
  bool samples_fit(double bit_ns);

  double baud_;
  double tick_ns_;
  double ticks_per_ns_;  // a first guess at a tick index; tick_time() decides
  std::deque<Held> frames_;
  std::uint64_t hunt_ = 0;  // first tick of the hunt; the tick before it was sampled high or is before power-on
  double pending_until_ = 0;
  double fit_bit_ns_ = 0;  // the sender bit time samples_fit() last judged, and its verdict
  bool fit_ = false;
  std::vector<ReceivedByte> out_;
};

}  // namespace sim
