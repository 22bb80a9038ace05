// Clock and power control of the model. A PLL setting takes effect only after the feed
// sequence 0xAA, 0x55 on two consecutive accesses to the block, and a PLL locks a fixed
// time after it is enabled with a new configuration, as SystemInit's polls expect.
#include "sim/chip/clock_power.h"

#include <array>
#include <string>

namespace sim {
namespace {

constexpr std::uint32_t kFlashcfg = 0x000, kPll0con = 0x080, kPll0cfg = 0x084, kPll0stat = 0x088, kPll0feed = 0x08C;
constexpr std::uint32_t kPll1con = 0x0A0, kPll1cfg = 0x0A4, kPll1stat = 0x0A8, kPll1feed = 0x0AC;
constexpr std::uint32_t kPconp = 0x0C4, kCclkcfg = 0x104, kUsbclkcfg = 0x108, kClksrcsel = 0x10C;
constexpr std::uint32_t kScs = 0x1A0, kPclksel0 = 0x1A8, kPclksel1 = 0x1AC, kClkoutcfg = 0x1C8;

// The status bit is never stored in scs_; read() adds it from osc_stable_.
constexpr std::uint32_t kScsOscRange = 1u << 4, kScsOscEn = 1u << 5, kScsOscStat = 1u << 6;

// An empty result marks an offset the model does not have, and write() relies on that to refuse
// it. The views point at string literals, so the ones kept in the write record stay valid.
std::string_view register_name(std::uint32_t offset) {
  switch (offset) {
    case kFlashcfg: return "FLASHCFG";
    case kPll0con: return "PLL0CON";
    case kPll0cfg: return "PLL0CFG";
    case kPll0stat: return "PLL0STAT";
    case kPll0feed: return "PLL0FEED";
    case kPll1con: return "PLL1CON";
    case kPll1cfg: return "PLL1CFG";
    case kPll1stat: return "PLL1STAT";
    case kPll1feed: return "PLL1FEED";
    case kPconp: return "PCONP";
    case kCclkcfg: return "CCLKCFG";
    case kUsbclkcfg: return "USBCLKCFG";
    case kClksrcsel: return "CLKSRCSEL";
    case kScs: return "SCS";
    case kPclksel0: return "PCLKSEL0";
    case kPclksel1: return "PCLKSEL1";
    case kClkoutcfg: return "CLKOUTCFG";
    default: return "";
  }
}

std::string narrow_access(const char* access, std::uint32_t offset) {
  const std::string_view reg = register_name(offset);
  return std::string(access) + " narrower than a word of " + (reg.empty() ? "an unmodelled register" : std::string(reg));
}

}  // namespace

ClockAndPower::ClockAndPower(Machine& m) : m_(m) {}

// Selection 0, the reset value, gives the internal oscillator. write() refuses 3, so the default
// case only ever serves 0.
std::uint32_t ClockAndPower::source_hz() const {
  switch (clksrcsel_ & 3) {
    case 1: return kCrystalHz;
    case 2: return 32'768;
    default: return kIrcHz;
  }
}

std::uint32_t ClockAndPower::cclk_hz() const {
  // 64 bits, because the product below can pass 32: a multiplier of 200 on the 12 MHz crystal
  // gives 4.8e9 before the division.
  std::uint64_t hz = source_hz();
  if (pll0_connected()) {
    // Both fields hold their factor minus one. With the crystal selected, a fed 0x00050063 means M
    // = 100 and N = 6, so 2 * 100 * 12 MHz / 6 = 400 MHz; CCLKCFG = 3 then gives a core clock of
    // 100 MHz.
    const std::uint64_t msel = (pll_[0].cfg_eff & 0x7FFF) + 1;
    const std::uint64_t nsel = ((pll_[0].cfg_eff >> 16) & 0xFF) + 1;
    hz = 2 * msel * hz / nsel;
  }
  return static_cast<std::uint32_t>(hz / ((cclkcfg_ & 0xFF) + 1));
}

std::uint32_t ClockAndPower::pclk_hz(int pclksel_register, int field) const {
  // Two bits per field: with 0x40 in the register, field 3 is bits 7..6 and reads 1, the undivided
  // core clock. The reset value 0 selects a quarter of it.
  const std::uint32_t sel = (pclksel_[pclksel_register & 1] >> (2 * field)) & 3;
  const std::uint32_t cclk = cclk_hz();
  switch (sel) {
    case 1: return cclk;
    case 2: return cclk / 2;
    case 3: return cclk / 8;
    default: return cclk / 4;
  }
}

// Built from the fed values, not the written ones, so a new setting shows here only after its
// feed. Enable, connect and lock sit at bits 24, 25 and 26 for PLL0 and at 8, 9 and 10 for PLL1.
std::uint32_t ClockAndPower::pll_stat(int which) const {
  const Pll& p = pll_[which];
  if (which == 0) {
    return (p.cfg_eff & 0x7FFF) | (p.cfg_eff & 0xFF0000) | ((p.con_eff & 1) << 24) |
           (((p.con_eff >> 1) & 1) << 25) | (p.locked ? 1u << 26 : 0);
  }
  return (p.cfg_eff & 0x7F) | ((p.con_eff & 1) << 8) | (((p.con_eff >> 1) & 1) << 9) | (p.locked ? 1u << 10 : 0);
}

std::uint32_t ClockAndPower::read(std::uint32_t offset, unsigned width) {
  if (width != 4) m_.unmodelled_register("SC", narrow_access("read", offset), kBase + offset);
  feed_step_ = 0;  // any other access between 0xAA and 0x55 breaks the feed
  switch (offset) {
    case kFlashcfg: return flashcfg_;
    case kPll0con: return pll_[0].con;
    case kPll0cfg: return pll_[0].cfg;
    case kPll0stat: return pll_stat(0);
    case kPll1con: return pll_[1].con;
    case kPll1cfg: return pll_[1].cfg;
    case kPll1stat: return pll_stat(1);
    case kPconp: return pconp_;
    case kCclkcfg: return cclkcfg_;
    case kUsbclkcfg: return usbclkcfg_;
    case kClksrcsel: return clksrcsel_;
    case kScs: return scs_ | (osc_stable_ ? kScsOscStat : 0);
    case kPclksel0: return pclksel_[0];
    case kPclksel1: return pclksel_[1];
    case kClkoutcfg: return clkoutcfg_;
    case kPll0feed:
    case kPll1feed: m_.unmodelled_register("SC", "read of the write-only " + std::string(register_name(offset)), kBase + offset);
    default: m_.unmodelled_register("SC", "read of an unmodelled register", kBase + offset);
  }
}

void ClockAndPower::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  if (width != 4) m_.unmodelled_register("SC", narrow_access("write", offset), kBase + offset);
  const std::string_view reg = register_name(offset);
  if (reg.empty()) m_.unmodelled_register("SC", "write to an unmodelled register", kBase + offset);
  if (offset == kPll0stat || offset == kPll1stat)
    m_.unmodelled_register("SC", "write to the read-only " + std::string(reg), kBase + offset);
  // Recorded after the register checks but before the value checks below, and feed writes are
  // included, so the record shows the whole sequence in order.
  writes_.push_back(Write{reg, value});
  if (offset == kPll0feed || offset == kPll1feed) {
    feed(offset == kPll0feed ? 0 : 1, value);
    return;
  }
  feed_step_ = 0;
  switch (offset) {
    case kFlashcfg:
      flashcfg_ = value;
      return;
    // Only the written copy changes here and for the two CFG registers; the clock and the lock
    // state stay as they are until feed() copies it over.
    case kPll0con:
    case kPll1con:
      if ((value & ~3u) != 0) m_.unmodelled("SC", "PLL control bits", value);
      pll_[offset == kPll0con ? 0 : 1].con = value;
      return;
    case kPll0cfg:
      if ((value & ~0x00FF7FFFu) != 0) m_.unmodelled("SC", "PLL0CFG bits", value);
      pll_[0].cfg = value;
      return;
    case kPll1cfg:
      if ((value & ~0x7Fu) != 0) m_.unmodelled("SC", "PLL1CFG bits", value);
      pll_[1].cfg = value;
      return;
    case kPconp:
      pconp_ = value;
      return;
    case kCclkcfg:
      // UM10360: divide-by-1 and divide-by-2 are not allowed while PLL0 is connected, since
      // the CPU clock would always exceed its maximum.
      if (pll0_connected() && (value & 0xFF) < 2)
        m_.unmodelled("SC", "CCLKCFG below 2 while PLL0 is connected (UM10360: CCLK would exceed its maximum)", value);
      cclkcfg_ = value & 0xFF;
      return;
    case kUsbclkcfg:
      usbclkcfg_ = value & 0xF;
      return;
    case kClksrcsel:
      // These checks come before the store, so clksrcsel_ never holds a source that is reserved or
      // was not yet running when selected.
      if (pll0_connected()) m_.unmodelled("SC", "clock source changed while PLL0 is connected", value);
      if ((value & 3) == 1 && !osc_stable_) m_.unmodelled("SC", "main oscillator selected before it is stable", value);
      if ((value & 3) == 3) m_.unmodelled("SC", "reserved clock source", value);
      clksrcsel_ = value & 3;
      return;
    case kScs: {
      if ((value & ~(kScsOscRange | kScsOscEn)) != 0) m_.unmodelled("SC", "SCS bits", value);
      // Rewriting SCS with the enable bit still set must not restart the start-up time, so only a
      // change from off to on schedules the event.
      const bool was_enabled = (scs_ & kScsOscEn) != 0;
      scs_ = value & (kScsOscRange | kScsOscEn);
      if ((scs_ & kScsOscEn) == 0) {
        // The new generation makes a start-up event still in the queue stale.
        ++osc_generation_;
        osc_stable_ = false;
      } else if (!was_enabled) {
        m_.schedule_in(kOscillatorStartNs, &ClockAndPower::on_oscillator_stable, this, ++osc_generation_);
      }
      return;
    }
    case kPclksel0:
      pclksel_[0] = value;
      return;
    case kPclksel1:
      pclksel_[1] = value;
      return;
    case kClkoutcfg:
      if ((value & (1u << 8)) != 0) m_.unmodelled("SC", "clock output enabled", value);
      clkoutcfg_ = value;
      return;
    default:
      m_.unmodelled_register("SC", "write to an unmodelled register", kBase + offset);
  }
}

void ClockAndPower::feed(int which, std::uint32_t value) {
  // A repeated 0xAA starts the sequence again from this access.
  if (value == 0xAA) {
    feed_step_ = 1;
    feed_pll_ = which;
    feed_access_ = m_.bus_accesses();
    return;
  }
  // UM10360: the two writes must be consecutive APB cycles: an access to any peripheral
  // between them (an interrupt handler's, say) breaks the feed.
  const bool complete =
      value == 0x55 && feed_step_ == 1 && feed_pll_ == which && m_.bus_accesses() == feed_access_ + 1;
  // Cleared whether or not the feed completed, so each 0x55 needs an 0xAA of its own.
  feed_step_ = 0;
  if (!complete) return;
  Pll& p = pll_[which];
  const bool was_enabled = (p.con_eff & 1) != 0;
  const bool cfg_changed = p.cfg_eff != p.cfg;
  // Connecting needs a lock already gained with the same configuration. Enabling and connecting in
  // one feed therefore stops the run: feed CON = 1, wait out the lock time, then feed CON = 3.
  if ((p.con & 2) != 0 && (p.con & 1) != 0 && !(p.locked && !cfg_changed))
    m_.unmodelled(which == 0 ? "SC PLL0" : "SC PLL1", "connected before it locked", p.con);
  p.con_eff = p.con;
  p.cfg_eff = p.cfg;
  if ((p.con_eff & 1) == 0) {
    ++p.generation;
    p.locked = false;
  } else if (!was_enabled || cfg_changed) {
    p.locked = false;
    // The event carries one number: the PLL index in bit 0 and the generation above it. Generation
    // 5 of PLL1 travels as 11, which on_pll_lock() splits back into 1 and 5.
    m_.schedule_in(kPllLockNs, &ClockAndPower::on_pll_lock, this, (++p.generation << 1) | static_cast<std::uint64_t>(which));
  }
}

void ClockAndPower::reset() {
  flashcfg_ = 0x303A;
  pconp_ = kPconpReset;
  cclkcfg_ = usbclkcfg_ = clksrcsel_ = scs_ = clkoutcfg_ = 0;
  pclksel_[0] = pclksel_[1] = 0;
  ++osc_generation_;
  osc_stable_ = false;
  for (Pll& p : pll_) {
    // The generation must survive the clearing and move on. Started again from 0, it could match a
    // lock event queued before the reset and lock the PLL too early.
    const std::uint64_t generation = p.generation + 1;
    p = Pll{};
    p.generation = generation;
  }
  // With the step at 0, the old feed_access_ is not consulted, so it needs no clearing.
  feed_step_ = 0;
  feed_pll_ = -1;
}

// Queued events are not cancelled, only outdated. Enabling, disabling and enabling again leaves
// the generation at 3 if it began at 0; the first event arrives with 1 and is ignored, and the
// oscillator becomes stable on the second.
void ClockAndPower::on_oscillator_stable(void* self, std::uint64_t generation) {
  auto& s = *static_cast<ClockAndPower*>(self);
  if (generation == s.osc_generation_) s.osc_stable_ = true;
}

void ClockAndPower::on_pll_lock(void* self, std::uint64_t which_and_generation) {
  auto& s = *static_cast<ClockAndPower*>(self);
  Pll& p = s.pll_[which_and_generation & 1];
  if ((which_and_generation >> 1) == p.generation) p.locked = true;
}

}  // namespace sim
