// The UART model. The interrupt line is a level: it is pending in the NVIC for as long as
// an enabled identification is active, and is re-evaluated after every register access
// and line event, always as the last step, since raising it may run the handler at once.
#include "sim/chip/uart.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

constexpr std::uint32_t kRbrThrDll = 0x00, kIerDlm = 0x04, kIirFcr = 0x08, kLcr = 0x0C, kLsr = 0x14;
constexpr std::uint32_t kScr = 0x1C, kFdr = 0x28, kTer = 0x30;

constexpr std::uint8_t kLcrDlab = 0x80, kLcrBreak = 0x40;
constexpr std::uint32_t kIerRbr = 0x01, kIerThre = 0x02, kIerRls = 0x04;
constexpr std::uint8_t kLsrRdr = 0x01, kLsrOe = 0x02, kLsrFe = 0x08, kLsrThre = 0x20, kLsrTemt = 0x40,
                       kLsrRxfe = 0x80;
constexpr std::uint8_t kLsrLineErrors = 0x1E;  // OE, PE, FE, BI

constexpr std::uint32_t kIirNone = 0x01, kIirRls = 0x06, kIirRda = 0x04, kIirCti = 0x0C, kIirThre = 0x02;
constexpr std::uint32_t kIirFifosEnabled = 0xC0;

// A character time-out is raised after this many character times without FIFO activity.
constexpr unsigned kTimeoutChars = 4;

}  // namespace

Uart::Config Uart::config_of(int port) {
  switch (port) {
    case 0: return Config{0, 0x4000C000, 5, 3, 0, 3};
    case 1: return Config{1, 0x40010000, 6, 4, 0, 4};
    case 2: return Config{2, 0x40098000, 7, 24, 1, 8};
    case 3: return Config{3, 0x4009C000, 8, 25, 1, 9};
    default: return Config{-1, 0, 0, 0, 0, 0};
  }
}

namespace {

// The pins (port, pin, function) that may carry each port's TXD and RXD (UM10360, the
// LPC1768's 100-pin package).
struct PinChoice {
  int port, pin;
  unsigned function;
};
constexpr PinChoice kTxd0[] = {{0, 2, 1}};
constexpr PinChoice kRxd0[] = {{0, 3, 1}};
constexpr PinChoice kTxd1[] = {{0, 15, 1}, {2, 0, 2}};
constexpr PinChoice kRxd1[] = {{0, 16, 1}, {2, 1, 2}};
constexpr PinChoice kTxd3[] = {{0, 0, 2}, {0, 25, 3}, {4, 28, 3}};
constexpr PinChoice kRxd3[] = {{0, 1, 2}, {0, 26, 3}, {4, 29, 3}};

template <std::size_t N>
bool any_selected(const PinConnect& pins, const PinChoice (&choices)[N]) {
  for (const PinChoice& c : choices)
    if (pins.function(c.port, c.pin) == c.function) return true;
  return false;
}

}  // namespace

bool Uart::tx_routed() const {
  if (pins_ == nullptr) return true;
  switch (config_.port) {
    case 0: return any_selected(*pins_, kTxd0);
    case 1: return any_selected(*pins_, kTxd1);
    case 3: return any_selected(*pins_, kTxd3);
    default: return false;
  }
}

bool Uart::rx_routed() const {
  if (pins_ == nullptr) return true;
  switch (config_.port) {
    case 0: return any_selected(*pins_, kRxd0);
    case 1: return any_selected(*pins_, kRxd1);
    case 3: return any_selected(*pins_, kRxd3);
    default: return false;
  }
}

Uart::Uart(Machine& m, ClockAndPower& clock_power, Config config)
    : m_(m), clock_power_(clock_power), config_(config), name_("UART" + std::to_string(config.port)) {}

void Uart::attach(SerialDevice* device) {
  device_ = device;
  chip_receiver_.reset();
  make_device_receiver();
  if (device_ == nullptr) return;
  device_->attach(*this);
}

double Uart::device_baud() const {
  if (device_ == nullptr || device_->receive_baud() == 0) return 0;
  return device_->receive_baud() * (1.0 + device_clock_error_ / 100.0);
}

void Uart::make_device_receiver() {
  device_receiver_.reset();
  if (device_baud() != 0) device_receiver_.emplace(device_baud());
}

void Uart::set_device_clock_error(double percent) {
  device_clock_error_ = percent;
  make_device_receiver();
  if (percent != 0 && m_.tracing()) {
    char fields[128];
    std::snprintf(fields, sizeof fields, "\"port\":%d,\"clock_error\":%.3f,\"device_baud\":%.2f", config_.port,
                  percent, device_baud());
    m_.trace("line_clock", fields);
  }
}

LineReceiver& Uart::chip_receiver() {
  if (!chip_receiver_ || chip_receiver_->exact_baud() != baud()) chip_receiver_.emplace(baud());
  return *chip_receiver_;
}

Nanos Uart::device_char_time() const { return static_cast<Nanos>(10 * 1e9 / device_baud() + 0.5); }

std::uint32_t Uart::frame_bits() const {
  const std::uint32_t data = 5 + (lcr_ & 3);
  const std::uint32_t stop = (lcr_ & 4) != 0 ? 2 : 1;
  const std::uint32_t parity = (lcr_ & 8) != 0 ? 1 : 0;
  return 1 + data + parity + stop;
}

Nanos Uart::char_time_for(std::uint32_t bits) const {
  const std::uint64_t div = std::max<std::uint32_t>(divisor(), 1);
  const std::uint64_t mul = std::max<std::uint32_t>(mulval(), 1);
  return static_cast<Nanos>(std::uint64_t{bits} * 16 * div * (mul + divaddval()) * 1'000'000'000ull /
                            (std::uint64_t{pclk_hz()} * mul));
}

double Uart::bit_ns() const {
  const double div = std::max<std::uint32_t>(divisor(), 1);
  const double mul = std::max<std::uint32_t>(mulval(), 1);
  return 16.0 * div * (mul + divaddval()) * 1e9 / (static_cast<double>(pclk_hz()) * mul);
}

// UM10360 (FDR): with the fractional divider active and DLM = 0, DLL must be 3 or more.
void Uart::check_rate() const {
  if (divaddval() != 0 && dlm_ == 0 && dll_ < 3)
    m_.unmodelled(name_, "DLL below 3 with the fractional divider active and DLM = 0 (UM10360 forbids it)", dll_);
}

Nanos Uart::char_time() const { return char_time_for(frame_bits()); }

// UM10360: with fewer than two characters in the holding FIFO since the last THRE event,
// the interrupt waits one character time minus the stop bits after THR empties.
Nanos Uart::thre_delay() const { return char_time_for(frame_bits() - ((lcr_ & 4) != 0 ? 2 : 1)); }

double Uart::baud() const { return 1e9 / bit_ns(); }

Nanos Uart::idle_at() const {
  const Nanos start = std::max(m_.now(), rx_line_free_at_);
  const std::size_t waiting = line_to_chip_.size() - (rx_busy_ ? 1 : 0);
  return start + waiting * (device_baud() != 0 ? device_char_time() : char_time());
}

void Uart::check_powered(std::uint32_t offset) const {
  if (!clock_power_.powered(config_.pconp_bit))
    m_.unmodelled_register(name_, "register access while the UART is not powered in PCONP", config_.base + offset);
}

std::uint8_t Uart::line_status() const {
  std::uint8_t v = lsr_errors_;
  if (!rx_fifo_.empty()) v |= kLsrRdr;
  if (tx_fifo_.empty()) v |= kLsrThre;
  if (tx_fifo_.empty() && !shifting_) v |= kLsrTemt;
  if (std::any_of(rx_fifo_.begin(), rx_fifo_.end(), [](const RxEntry& e) { return e.errors != 0; })) v |= kLsrRxfe;
  return v;
}

std::uint32_t Uart::identification() const {
  if ((ier_ & kIerRls) != 0 && (lsr_errors_ & kLsrLineErrors) != 0) return kIirRls;
  // A time-out that is due is identified as such whatever the FIFO level (16550): bytes
  // that sat through a closed window report CTI, not RDA, when reception reopens.
  if ((ier_ & kIerRbr) != 0 && cti_ && !rx_fifo_.empty()) return kIirCti;
  if ((ier_ & kIerRbr) != 0 && rx_fifo_.size() >= rx_trigger_) return kIirRda;
  if ((ier_ & kIerThre) != 0 && thre_pending_) return kIirThre;
  return kIirNone;
}

void Uart::update_irq() {
  // May run the handler now: nothing may follow this.
  m_.set_irq_line(config_.irq, identification() != kIirNone);
}

void Uart::latch_top_errors() {
  if (!rx_fifo_.empty()) lsr_errors_ |= rx_fifo_.front().errors;
}

void Uart::rx_activity() {
  cti_ = false;
  ++cti_generation_;
  if (!rx_fifo_.empty()) m_.schedule_in(kTimeoutChars * char_time(), &Uart::on_rx_timeout, this, cti_generation_);
}

void Uart::start_frame(std::uint8_t byte) {
  shift_byte_ = byte;
  tx_free_at_ = m_.now() + char_time();
  m_.schedule_at(tx_free_at_, &Uart::on_tx_frame_end, this, ++tx_generation_);
  // A TXD not routed to its pin shifts the byte out to nowhere: the line stays idle.
  frame_on_line_ = tx_routed();
  if (device_receiver_ && frame_on_line_) {
    const bool odd_parity = (lcr_ & 0x08) != 0;
    const unsigned stop_bits = (lcr_ & 4) != 0 ? 2 : 1;
    device_receiver_->add(make_line_frame(m_.now(), bit_ns(), byte, 5 + (lcr_ & 3), odd_parity, stop_bits));
  }
}

// Called at the end of a frame: what the device's receiver made of the line so far goes
// to the device; a decision that needs the line past what is known waits for the next
// frame's end or, with the line idle, for its own time.
void Uart::decide_for_device() {
  ++decision_generation_;
  const Nanos known_until = shifting_ ? tx_free_at_ : m_.now();
  for (const ReceivedByte& r : device_receiver_->decode(known_until)) {
    if (r.outcome != ReceiveOutcome::kOk) trace_receive_error(r, "tx", device_receiver_->baud());
    const bool taken = r.outcome == ReceiveOutcome::kOk || r.outcome == ReceiveOutcome::kWrongBits;
    if (taken) device_->on_byte_from_chip(r.byte);
  }
  const double pending = device_receiver_->pending_until();
  if (pending > 0 && !shifting_)
    m_.schedule_at(static_cast<Nanos>(pending) + 1, &Uart::on_device_decision, this, decision_generation_);
}

void Uart::on_device_decision(void* self, std::uint64_t generation) {
  auto& u = *static_cast<Uart*>(self);
  if (generation != u.decision_generation_ || u.device_ == nullptr || !u.device_receiver_) return;
  u.decide_for_device();
}

// No byte value: the record must not carry what the masking of the passphrase hides.
void Uart::trace_receive_error(const ReceivedByte& r, const char* dir, std::uint32_t baud) {
  if (!m_.tracing()) return;
  char fields[128];
  const std::string_view error = receive_outcome_name(r.outcome);
  const int n = std::snprintf(fields, sizeof fields, "\"port\":%d,\"dir\":\"%s\",\"error\":\"%.*s\",\"baud\":%u",
                              config_.port, dir, static_cast<int>(error.size()), error.data(), baud);
  if (r.outcome == ReceiveOutcome::kWrongBits && n > 0 && static_cast<std::size_t>(n) < sizeof fields) {
    const auto used = static_cast<std::size_t>(n);
    std::snprintf(fields + used, sizeof fields - used, ",\"wrong\":%u", static_cast<unsigned>(r.byte ^ r.sent));
  }
  m_.trace("line_error", fields);
}

void Uart::trace_byte(const char* dir, std::uint8_t byte) {
  if (!m_.tracing()) return;
  char fields[64];
  std::snprintf(fields, sizeof fields, "\"port\":%d,\"dir\":\"%s\",\"byte\":%u", config_.port, dir, unsigned{byte});
  m_.trace("uart", fields);
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned /*width*/) {
  check_powered(offset);
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbrThrDll: {
      if (dlab) return dll_;
      if (rx_fifo_.empty()) return 0;
      const std::uint8_t byte = rx_fifo_.front().byte;
      rx_fifo_.pop_front();
      latch_top_errors();
      rx_activity();
      update_irq();
      return byte;
    }
    case kIerDlm:
      return dlab ? dlm_ : ier_;
    case kIirFcr: {
      const std::uint32_t id = identification();
      // Reading the identification of a transmit-empty interrupt clears it.
      if (id == kIirThre) {
        thre_pending_ = false;
        update_irq();
      }
      return id | ((fcr_ & 1) != 0 ? kIirFifosEnabled : 0);
    }
    case kLcr:
      return lcr_;
    case kLsr: {
      const std::uint8_t v = line_status();
      lsr_errors_ = 0;
      update_irq();
      return v;
    }
    case kScr:
      return scr_;
    case kFdr:
      return fdr_;
    case kTer:
      return ter_;
    default:
      m_.unmodelled_register(name_, "read of an unmodelled register", config_.base + offset);
  }
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned /*width*/) {
  check_powered(offset);
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbrThrDll: {
      if (dlab) {
        dll_ = static_cast<std::uint8_t>(value);
        return;
      }
      if (divisor() == 0) m_.unmodelled(name_, "byte written with a divisor of 0", value);
      check_rate();
      if (tx_fifo_.size() >= kFifoDepth) m_.unmodelled(name_, "THR written with the transmit FIFO full", value);
      thre_pending_ = false;
      ++thre_generation_;
      if (!shifting_) {
        // The byte goes straight to the shift register; the holding register is empty
        // again at once, but its interrupt comes only after one character time.
        shifting_ = true;
        start_frame(static_cast<std::uint8_t>(value));
        m_.schedule_in(thre_delay(), &Uart::on_thre_delay, this, thre_generation_);
      } else {
        tx_fifo_.push_back(static_cast<std::uint8_t>(value));
        if (tx_fifo_.size() >= 2) held_two_ = true;
      }
      update_irq();
      return;
    }
    case kIerDlm:
      if (dlab) {
        dlm_ = static_cast<std::uint8_t>(value);
        return;
      }
      if ((value & ~(kIerRbr | kIerThre | kIerRls)) != 0) m_.unmodelled(name_, "IER bits", value);
      // Enabling the transmit-empty interrupt with the holding register empty raises it.
      if ((ier_ & kIerThre) == 0 && (value & kIerThre) != 0 && tx_fifo_.empty()) thre_pending_ = true;
      ier_ = value;
      update_irq();
      return;
    case kIirFcr: {
      const auto v = static_cast<std::uint8_t>(value);
      if ((v & 1) == 0) m_.unmodelled(name_, "FCR with the FIFOs disabled", value);
      if ((v & 0x38) != 0) m_.unmodelled(name_, "FCR DMA mode or reserved bits", value);
      fcr_ = v;
      static constexpr std::uint8_t kTriggers[4] = {1, 4, 8, 14};
      rx_trigger_ = kTriggers[(v >> 6) & 3];
      if ((v & 2) != 0) {
        rx_fifo_.clear();
        lsr_errors_ = 0;
        rx_activity();
      }
      if ((v & 4) != 0 && !tx_fifo_.empty()) {
        // The holding FIFO is empty at once: its interrupt is raised, with no delay.
        tx_fifo_.clear();
        ++thre_generation_;
        held_two_ = false;
        thre_pending_ = true;
      }
      update_irq();
      return;
    }
    case kLcr:
      if ((value & kLcrBreak) != 0) m_.unmodelled(name_, "break control", value);
      if ((value & 0x08) != 0 && (value & 0x30) != 0) m_.unmodelled(name_, "stick or even parity", value);
    {
      const bool latch_closes = (lcr_ & kLcrDlab) != 0 && (value & kLcrDlab) == 0;
      lcr_ = static_cast<std::uint8_t>(value);
      // The line's rate is settled when the divisor latch closes: a reader of the trace
      // sees when each port was opened and at what rate.
      if (latch_closes) check_rate();
      if (latch_closes && m_.tracing()) {
        char fields[128];
        const int n = std::snprintf(fields, sizeof fields, "\"port\":%d,\"divisor\":%u,\"baud\":%.2f", config_.port,
                                    divisor(), baud());
        if (fdr_ != 0x10 && n > 0 && static_cast<std::size_t>(n) < sizeof fields) {
          const auto used = static_cast<std::size_t>(n);
          std::snprintf(fields + used, sizeof fields - used, ",\"divaddval\":%u,\"mulval\":%u", divaddval(), mulval());
        }
        m_.trace("uart_config", fields);
      }
      return;
    }
    case kScr:
      scr_ = static_cast<std::uint8_t>(value);
      return;
    case kFdr: {
      // UM10360: 1 <= MULVAL <= 15, 0 <= DIVADDVAL <= 14, DIVADDVAL < MULVAL; and FDR is not
      // to change while the line carries data, which may then be lost.
      const std::uint32_t divadd = value & 0x0F, mul = (value >> 4) & 0x0F;
      if ((value & ~0xFFu) != 0) m_.unmodelled(name_, "FDR reserved bits", value);
      if (mul == 0) m_.unmodelled(name_, "FDR with MULVAL 0 (UM10360: MULVAL must be 1 or more)", value);
      if (divadd >= mul && divadd != 0)
        m_.unmodelled(name_, "FDR with DIVADDVAL not below MULVAL (UM10360 forbids it)", value);
      if (!transmitter_idle() || rx_busy_)
        m_.unmodelled(name_, "FDR changed while the line carries data (UM10360: data may be lost)", value);
      fdr_ = value & 0xFF;
      return;
    }
    case kTer:
      if ((value & 0x80) == 0) m_.unmodelled(name_, "transmitter disabled in TER", value);
      ter_ = static_cast<std::uint8_t>(value);
      return;
    default:
      m_.unmodelled_register(name_, "write to an unmodelled register", config_.base + offset);
  }
}

void Uart::on_tx_frame_end(void* self, std::uint64_t generation) {
  auto& u = *static_cast<Uart*>(self);
  if (generation != u.tx_generation_) return;
  const std::uint8_t sent = u.shift_byte_;
  if (!u.tx_fifo_.empty()) {
    const std::uint8_t next = u.tx_fifo_.front();
    u.tx_fifo_.pop_front();
    u.start_frame(next);
    if (u.tx_fifo_.empty()) {
      if (u.held_two_) {
        u.held_two_ = false;
        u.thre_pending_ = true;
      } else {
        u.m_.schedule_in(u.thre_delay(), &Uart::on_thre_delay, &u, u.thre_generation_);
      }
    }
  } else {
    u.shifting_ = false;
  }
  if (!u.frame_on_line_) {
    u.update_irq();
    return;
  }
  u.trace_byte("tx", sent);
  if (u.device_ != nullptr) {
    if (u.device_receiver_)
      u.decide_for_device();
    else
      u.device_->on_byte_from_chip(sent);
  }
  u.update_irq();
}

void Uart::on_thre_delay(void* self, std::uint64_t generation) {
  auto& u = *static_cast<Uart*>(self);
  if (generation != u.thre_generation_ || !u.tx_fifo_.empty()) return;
  u.thre_pending_ = true;
  u.held_two_ = false;
  u.update_irq();
}

void Uart::send_to_chip(std::string_view bytes) {
  for (const char c : bytes) {
    line_to_chip_.push_back(RxEntry{static_cast<std::uint8_t>(c), framing_error_next_ ? kLsrFe : std::uint8_t{0}});
    framing_error_next_ = false;
  }
  if (!rx_busy_) {
    rx_line_free_at_ = std::max(rx_line_free_at_, m_.now() + device_latency_);
    start_next_rx();
  }
}

void Uart::start_next_rx() {
  if (line_to_chip_.empty()) {
    rx_busy_ = false;
    return;
  }
  rx_busy_ = true;
  const Nanos start = std::max(m_.now(), rx_line_free_at_);
  if (device_baud() != 0) {
    // A device with a crystal of its own: its frame at its rate, for the chip's receiver.
    LineFrame frame = make_line_frame(start, 1e9 / device_baud(), line_to_chip_.front().byte);
    frame.tag = line_to_chip_.front().errors;
    chip_receiver().add(frame);
    rx_line_free_at_ = start + device_char_time();
  } else {
    rx_line_free_at_ = start + char_time();
  }
  m_.schedule_at(rx_line_free_at_, &Uart::on_rx_frame_end, this, 0);
}

// What the chip's receiver made of the device's frames so far goes to the FIFO; a byte whose
// stop sample lies past the known line waits for the next frame's end or its own time.
void Uart::decide_for_chip() {
  ++chip_decision_generation_;
  const Nanos known_until = rx_busy_ ? rx_line_free_at_ : m_.now();
  LineReceiver& receiver = chip_receiver();
  for (const ReceivedByte& r : receiver.decode(known_until)) take_from_line(r);
  const double pending = receiver.pending_until();
  if (pending > 0 && !rx_busy_)
    m_.schedule_at(static_cast<Nanos>(pending) + 1, &Uart::on_chip_decision, this, chip_decision_generation_);
}

void Uart::on_chip_decision(void* self, std::uint64_t generation) {
  auto& u = *static_cast<Uart*>(self);
  if (generation != u.chip_decision_generation_ || !u.chip_receiver_) return;
  u.decide_for_chip();
  u.update_irq();
}

// A byte as the chip's receiver took it: with a framing error it still enters the FIFO,
// FE set (as the chip keeps it); a frame in which no byte began leaves nothing.
void Uart::take_from_line(const ReceivedByte& r) {
  if (r.outcome != ReceiveOutcome::kOk) trace_receive_error(r, "rx", chip_receiver_->baud());
  if (r.outcome == ReceiveOutcome::kLost || !clock_power_.powered(config_.pconp_bit) || !rx_routed()) return;
  const RxEntry entry{r.byte, static_cast<std::uint8_t>(r.tag | (r.outcome == ReceiveOutcome::kFramingError ? kLsrFe : 0))};
  if (rx_fifo_.size() >= kFifoDepth) {
    lsr_errors_ |= kLsrOe;
  } else {
    rx_fifo_.push_back(entry);
    if (rx_fifo_.size() == 1) latch_top_errors();
  }
  rx_activity();
}

void Uart::on_rx_frame_end(void* self, std::uint64_t /*unused*/) {
  auto& u = *static_cast<Uart*>(self);
  const RxEntry entry = u.line_to_chip_.front();
  u.line_to_chip_.pop_front();
  u.trace_byte("rx", entry.byte);
  if (u.device_baud() != 0) {
    u.start_next_rx();
    u.decide_for_chip();
    u.update_irq();
    return;
  }
  // Without its clock, or with RXD not routed to its pin, the receiver does not see the line.
  if (u.clock_power_.powered(u.config_.pconp_bit) && u.rx_routed()) {
    if (u.rx_fifo_.size() >= kFifoDepth) {
      u.lsr_errors_ |= kLsrOe;  // the new byte is lost; the FIFO keeps what it holds
    } else {
      u.rx_fifo_.push_back(entry);
      if (u.rx_fifo_.size() == 1) u.latch_top_errors();
    }
    u.rx_activity();
  }
  u.start_next_rx();
  u.update_irq();
}

void Uart::on_rx_timeout(void* self, std::uint64_t generation) {
  auto& u = *static_cast<Uart*>(self);
  if (generation != u.cti_generation_ || u.rx_fifo_.empty()) return;
  u.cti_ = true;
  u.update_irq();
}

}  // namespace sim
