// The LPC17xx system control block at 0x400FC000 (LPC_SC): main oscillator, clock source,
// the two PLLs with their feed sequence and lock delay, the clock dividers, peripheral
// power and flash timing. The UARTs ask it for their peripheral clock and power bit.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

class ClockAndPower final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x400FC000;
  static constexpr std::uint32_t kSize = 0x4000;
  static constexpr std::uint32_t kPconpReset = 0x042887DE;
  static constexpr std::uint32_t kIrcHz = 4'000'000;
  static constexpr std::uint32_t kCrystalHz = 12'000'000;
  // Start-up time of the main oscillator and lock time of each PLL.
  static constexpr Nanos kOscillatorStartNs = 500'000;
  static constexpr Nanos kPllLockNs = 100'000;

  // One write of the firmware, in order: the register's CMSIS name and the value.
  struct Write {
    std::string_view reg;
    std::uint32_t value;
    bool operator==(const Write&) const = default;
  };

  explicit ClockAndPower(Machine& m);
  std::string_view name() const override { return "SC"; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
  // Every register at its reset value, oscillator stopped, PLLs off (a system reset);
  // a start-up or lock still under way is forgotten. The record of writes is kept.
  void reset();

  // The core clock the current settings give (PLL0 output or the selected source,
  // divided by CCLKCFG + 1).
  std::uint32_t cclk_hz() const;
  // Peripheral clock of a two-bit PCLKSEL field: register 0 or 1, field index 0..15.
  std::uint32_t pclk_hz(int pclksel_register, int field) const;
  bool powered(int pconp_bit) const { return ((pconp_ >> pconp_bit) & 1) != 0; }
  std::uint32_t pconp() const { return pconp_; }
  // FLASHCFG as written: bits 15..12 are FLASHTIM, the flash access time in core clocks - 1.
  std::uint32_t flashcfg() const { return flashcfg_; }
  bool pll0_connected() const { return (pll_[0].con_eff & 3) == 3 && pll_[0].locked; }

  const std::vector<Write>& writes() const { return writes_; }

 private:
  struct Pll {
    std::uint32_t con = 0, cfg = 0;          // as written
    std::uint32_t con_eff = 0, cfg_eff = 0;  // as fed
    bool locked = false;
      std::uint64_t generation = 0;
  };
  static void on_oscillator_stable(void* self, std::uint64_t generation);
  static void on_pll_lock(void* self, std::uint64_t which_and_generation);
  void feed(int which, std::uint32_t value);
  std::uint32_t pll_stat(int which) const;
  std::uint32_t source_hz() const;

  Machine& m_;
  std::uint32_t flashcfg_ = 0x303A;
  std::uint32_t pconp_ = kPconpReset;
  std::uint32_t cclkcfg_ = 0, usbclkcfg_ = 0, clksrcsel_ = 0, scs_ = 0;
  std::uint32_t pclksel_[2] = {0, 0};
  std::uint32_t clkoutcfg_ = 0;
  std::uint64_t osc_generation_ = 0;
  bool osc_stable_ = false;
  Pll pll_[2];
  int feed_step_ = 0;  // 1: the previous access was 0xAA to this PLL's feed register
  int feed_pll_ = -1;
  std::uint64_t feed_access_ = 0;  // the bus access that wrote 0xAA
  std::vector<Write> writes_;
};

}  // namespace sim
