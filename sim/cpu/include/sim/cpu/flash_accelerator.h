// The LPC17xx flash and its accelerator, as a simple model of what the core waits for:
// - The flash is read in 16-byte lines; one read takes FLASHTIM + 1 core clocks (FLASHCFG
//   bits 15..12), so a fetch that must wait for a read stalls the core FLASHTIM cycles.
// - The accelerator keeps the last four lines read (replaced oldest first): a fetch from
//   one of them costs nothing.
// - While a line executes, the next one is read ahead: straight-line code never waits.
// - Data reads (literal pools, constant tables, strings) go through the accelerator's data
//   buffer, one line of its own (UM10360, the flash accelerator): a read from that line
//   costs nothing more, any other line is read, FLASHTIM + 1 clocks where a zero-wait
//   memory gives 1, so the load stalls FLASHTIM cycles.
// FLASHTIM allows a core clock of at most (FLASHTIM + 1) x 20 MHz (5 and above: any
// clock); every flash read made faster than that is reported to a listener.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace sim::cpu {

class FlashAccelerator {
 public:
  static constexpr std::uint32_t kLineBytes = 16;
  static constexpr std::size_t kLineBuffers = 4;

  // `violation(line_address)` is told of each read made faster than the timing allows.
  using ViolationListener = std::function<void(std::uint32_t line_address)>;
  void set_violation_listener(ViolationListener listener) { violation_ = std::move(listener); }

  // The timing in force: FLASHCFG as written, the core clock.
  void set_timing(std::uint32_t flashcfg, std::uint32_t cclk_hz);
  std::uint32_t wait_states() const { return wait_states_; }
  bool too_fast() const { return too_fast_; }
  // The highest core clock FLASHTIM allows (0: any).
  std::uint32_t max_clock_hz() const { return max_hz_; }

  // Stall cycles for fetching the code from `first` to `last` byte address (one block).
  std::uint32_t fetch(std::uint32_t first, std::uint32_t last) {
    const std::uint32_t first_line = first / kLineBytes, last_line = last / kLineBytes;
    if (first_line == last_line && buffered(first_line)) return 0;
    std::uint32_t stall = 0;
    for (std::uint32_t line = first_line; line <= last_line; ++line) stall += fetch_line(line);
    return stall;
  }

  // Stall cycles of a data read at `address` in the flash.
  std::uint32_t data_read(std::uint32_t address) {
    const std::uint32_t line = address / kLineBytes;
    if (line == data_line_) return 0;
    data_line_ = line;
    if (too_fast_ && violation_) violation_(line * kLineBytes);
    return wait_states_;
  }

 private:
  bool buffered(std::uint32_t line) const {
    for (std::uint32_t b : lines_)
      if (b == line) return true;
    return false;
  }
  std::uint32_t fetch_line(std::uint32_t line);

  std::array<std::uint32_t, kLineBuffers> lines_{~0u, ~0u, ~0u, ~0u};
  std::size_t next_victim_ = 0;
  std::uint32_t last_read_ = ~0u;
  std::uint32_t data_line_ = ~0u;  // the data buffer's line
  std::uint32_t wait_states_ = 3;
  std::uint32_t max_hz_ = 80'000'000;
  bool too_fast_ = false;
  ViolationListener violation_;
};

}  // namespace sim::cpu
