/*
 * Models the flash's line buffers and the wait states that a line fetch costs.
 */
#include "sim/cpu/flash_accelerator.h"

namespace sim::cpu {

void FlashAccelerator::set_timing(std::uint32_t flashcfg, std::uint32_t cclk_hz) {
  const std::uint32_t flashtim = (flashcfg >> 12) & 0xF;
  wait_states_ = flashtim;
  // FLASHTIM 4 allows (4 + 1) * 20 = 100 MHz; from 5 up, 0 means no limit.
  max_hz_ = flashtim >= 5 ? 0 : (flashtim + 1) * 20'000'000;
  too_fast_ = max_hz_ != 0 && cclk_hz > max_hz_;
}

std::uint32_t FlashAccelerator::fetch_line(std::uint32_t line) {
  if (buffered(line)) return 0;
  // The line after the last one read costs no wait.
  const bool read_ahead = line == last_read_ + 1;
  last_read_ = line;
  lines_[next_victim_] = line;
  next_victim_ = (next_victim_ + 1) % kLineBuffers;
  if (too_fast_ && violation_) violation_(line * kLineBytes);
  return read_ahead ? 0 : wait_states_;
}

}  // namespace sim::cpu
