#include "sim/trace/vcd_trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "sim/trace/exception_names.h"
#include "sim/trace/trace_fields.h"

namespace sim {
namespace {

constexpr std::size_t kBufferBytes = 1 << 20;
// Start, eight data bits and stop.
constexpr int kFrameBits = 10;

// Joins the pieces in one buffer (GCC 12 at -O3 misreads "literal" + std::string as an overlap).
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

// VCD identifiers: short strings over the printable characters '!'..'~'.
std::string identifier(std::size_t index) {
  std::string id;
  do {
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return id;
}

// A reference name a viewer accepts: letters, digits and '_' only.
std::string reference(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += plain ? c : '_';
  }
  return out.empty() ? "_" : out;
}

std::optional<VcdTrace::TaskStateCode> task_state_code(std::string_view state) {
  using C = VcdTrace::TaskStateCode;
  if (state == "running") return C::kRunning;
  if (state == "ready") return C::kReady;
  if (state == "blocked") return C::kBlocked;
  if (state == "suspended") return C::kSuspended;
  if (state == "deleted") return C::kDeleted;
  return std::nullopt;
}

}  // namespace

VcdTrace::VcdTrace(const std::string& path)
    : out_(std::fopen(path.c_str(), "w")), changes_(std::tmpfile()), buffer_(std::make_unique<char[]>(kBufferBytes)) {
  if (changes_) std::setvbuf(changes_.get(), buffer_.get(), _IOFBF, kBufferBytes);
  uart_value_.fill(-1);
  uart_pulse_.fill(-1);
  uart_line_.fill(-1);
  line_level_.fill(-1);
  bit_ns_.fill(0);
  irq_signal_.fill(-1);
}

VcdTrace::~VcdTrace() { flush(); }

int VcdTrace::signal(const std::string& scope, const std::string& name, int width) {
  const std::string key = concat({scope, ".", name});
  if (const auto it = by_key_.find(key); it != by_key_.end()) return it->second;
  const int index = static_cast<int>(signals_.size());
  signals_.push_back(Signal{scope, name, width, identifier(signals_.size())});
  by_key_.emplace(key, index);
  return index;
}

void VcdTrace::write_line() {
  line_.push_back('\n');
  if (std::fwrite(line_.data(), 1, line_.size(), changes_.get()) != line_.size()) note_error();
}

void VcdTrace::note_error() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
}

void VcdTrace::at(Nanos t) {
  now_ = t;
  // A frame's bits begin up to its length before its record: what lies further back is final.
  if (t > horizon_) drain(t - horizon_);
}

void VcdTrace::put(Nanos t, std::string line) {
  pending_.push_back(Pending{std::max(t, last_time_), next_seq_++, std::move(line)});
  std::push_heap(pending_.begin(), pending_.end(), Pending::later);
}

void VcdTrace::drain(Nanos upto) {
  while (!pending_.empty() && pending_.front().t <= upto) {
    std::pop_heap(pending_.begin(), pending_.end(), Pending::later);
    Pending p = std::move(pending_.back());
    pending_.pop_back();
    if (p.t != last_time_ || !time_written_) {
      char digits[24];
      line_.assign(1, '#').append(digits, std::to_chars(digits, digits + sizeof digits, p.t).ptr);
      write_line();
      last_time_ = p.t;
      time_written_ = true;
    }
    if (p.line.empty()) continue;  // a time alone: the run's end
    line_ = std::move(p.line);
    write_line();
  }
}

void VcdTrace::change(int index, std::uint64_t value) { change_at(now_, index, value); }

void VcdTrace::change_at(Nanos t, int index, std::uint64_t value) {
  const Signal& s = signals_[static_cast<std::size_t>(index)];
  std::string line;
  if (s.width == 1) {
    line.assign(1, value != 0 ? '1' : '0').append(s.id);
  } else {
    line.assign(1, 'b');
    for (int b = s.width - 1; b >= 0; --b) line.push_back(((value >> b) & 1) != 0 ? '1' : '0');
    line.append(1, ' ').append(s.id);
  }
  put(t, std::move(line));
}

void VcdTrace::change_unknown(int index) {
  const Signal& s = signals_[static_cast<std::size_t>(index)];
  put(now_, std::string(s.width == 1 ? "x" : "bx ").append(s.id));
}

void VcdTrace::pulse(int index) { put(now_, std::string(1, '1').append(signals_[static_cast<std::size_t>(index)].id)); }

void VcdTrace::record(Nanos t, std::string_view ev, std::string_view fields) {
  if (!ok() || error_ != 0) return;
  if (ev == "uart") {
    at(t);
    on_uart(fields);
  } else if (ev == "gpio") {
    at(t);
    on_gpio(fields);
  } else if (ev == "task") {
    at(t);
    on_task(fields);
  } else if (ev == "irq") {
    at(t);
    on_irq(fields);
  } else if (ev == "uart_config") {
    at(t);
    on_uart_config(fields);
  } else if (ev == "line_clock") {
    at(t);
    on_line_clock(fields);
  } else if (ev == "end") {
    at(t);  // the dump lasts until the run's end
    put(t, "");
  }
}

void VcdTrace::on_uart(std::string_view fields) {
  const auto port = trace_field_unsigned(fields, "port");
  const auto dir = trace_field_text(fields, "dir");
  const auto byte = trace_field_unsigned(fields, "byte");
  if (!port || *port > 3 || !dir || (*dir != "tx" && *dir != "rx") || !byte) return;
  const std::size_t slot = *port * 2 + (*dir == "rx" ? 1 : 0);
  if (uart_value_[slot] < 0) {
    const std::string scope = concat({"uart", std::to_string(*port)});
    uart_value_[slot] = signal(scope, std::string(*dir), 8);
    uart_pulse_[slot] = signal(scope, concat({*dir, "_byte"}), 0);
  }
  change(uart_value_[slot], *byte);
  pulse(uart_pulse_[slot]);
  line_levels(*port, slot, *dir, static_cast<std::uint8_t>(*byte));
}

void VcdTrace::on_uart_config(std::string_view fields) {
  const auto port = trace_field_unsigned(fields, "port");
  const std::string_view raw = trace_field_raw(fields, "baud");
  double baud = 0;
  if (!port || *port > 3 || std::from_chars(raw.data(), raw.data() + raw.size(), baud).ec != std::errc{} || baud <= 0) return;
  bit_ns_[*port] = 1e9 / baud;
  horizon_ = std::max(horizon_, static_cast<Nanos>(std::llround(bit_ns_[*port] * kFrameBits)) + 1);
}

// A device whose clock is off sends at its own rate, not the port's: its bytes to the chip
// are drawn at that rate from then on.
void VcdTrace::on_line_clock(std::string_view fields) {
  const auto port = trace_field_unsigned(fields, "port");
  const std::string_view raw = trace_field_raw(fields, "device_baud");
  double baud = 0;
  if (!port || *port > 3 || std::from_chars(raw.data(), raw.data() + raw.size(), baud).ec != std::errc{} || baud <= 0) return;
  device_bit_ns_[*port] = 1e9 / baud;
  horizon_ = std::max(horizon_, static_cast<Nanos>(std::llround(device_bit_ns_[*port] * kFrameBits)) + 1);
}

// The byte's frame on its wire as a logic analyser shows it: idle high, the start bit low,
// the eight data bits from the lowest, the stop bit high, ending when the record says it
// did, at the sender's rate: the port's (its last uart_config) for what the chip sends, the
// device's own (its line_clock) for what it receives where the device's clock is off; 8
// data bits, no parity, one stop bit, as the firmware sets its lines.
void VcdTrace::line_levels(std::uint64_t port, std::size_t slot, std::string_view dir, std::uint8_t byte) {
  if (bit_ns_[port] <= 0) return;
  const double bit = dir == "rx" && device_bit_ns_[port] > 0 ? device_bit_ns_[port] : bit_ns_[port];
  if (uart_line_[slot] < 0) {
    uart_line_[slot] = signal(concat({"uart", std::to_string(port)}), concat({dir, "_line"}), 1);
    line_level_[slot] = -1;
  }
  const int wire = uart_line_[slot];
  const Nanos start = now_ - static_cast<Nanos>(std::llround(bit * kFrameBits));
  const auto edge = [&](int index) { return start + static_cast<Nanos>(std::llround(bit * index)); };
  if (line_level_[slot] < 0) change_at(std::max<Nanos>(0, start - static_cast<Nanos>(std::llround(bit))), wire, 1);
  int level = 1;
  const auto set = [&](Nanos t, int v) {
    if (v != level) change_at(t, wire, static_cast<std::uint64_t>(v));
    level = v;
  };
  set(edge(0), 0);
  for (int i = 0; i < 8; ++i) set(edge(1 + i), (byte >> i) & 1);
  set(edge(9), 1);
  line_level_[slot] = 1;
}

void VcdTrace::name_pin(unsigned port, unsigned pin, const std::string& scope, const std::string& name) {
  named_pins_[concat({"P", std::to_string(port), "_", std::to_string(pin)})] = {scope, name};
}

void VcdTrace::on_gpio(std::string_view fields) {
  const auto port = trace_field_unsigned(fields, "port");
  const auto pin = trace_field_unsigned(fields, "pin");
  const auto level = trace_field_unsigned(fields, "level");
  if (!port || !pin || !level) return;
  const std::string pin_name = concat({"P", std::to_string(*port), "_", std::to_string(*pin)});
  change(signal("gpio", pin_name, 1), *level);
  // A pin with a name of its own (the module's reset line) shows under it too.
  if (const auto it = named_pins_.find(pin_name); it != named_pins_.end())
    change(signal(it->second.first, it->second.second, 1), *level);
}

void VcdTrace::on_task(std::string_view fields) {
  const auto name = trace_field_text(fields, "name");
  const auto state = trace_field_text(fields, "state");
  if (!name || !state) return;
  const int index = signal("tasks", reference(*name), 3);
  if (const auto code = task_state_code(*state))
    change(index, static_cast<unsigned>(*code));
  else
    change_unknown(index);
}

void VcdTrace::on_irq(std::string_view fields) {
  const auto n = trace_field_unsigned(fields, "n");
  if (!n || *n >= irq_signal_.size()) return;
  int& index = irq_signal_[*n];
  if (index < 0) index = signal("exceptions", exception_name(static_cast<int>(*n)), 0);
  pulse(index);
}

void VcdTrace::flush() {
  if (!ok()) return;
  drain(std::numeric_limits<Nanos>::max());
  if (error_ != 0) return;
  std::FILE* out = out_.get();
  if (written_) {
    std::rewind(out);
    if (ftruncate(fileno(out), 0) != 0) return;  // a stream: its one dump is out already
  }
  written_ = true;
  std::fputs("$version rover-sim $end\n$timescale 1 ns $end\n$scope module rover $end\n", out);
  // Scopes in the order they first appeared, each with its signals in that order.
  std::vector<std::string> scopes;
  for (const Signal& s : signals_)
    if (std::find(scopes.begin(), scopes.end(), s.scope) == scopes.end()) scopes.push_back(s.scope);
  for (const std::string& scope : scopes) {
    std::fprintf(out, "$scope module %s $end\n", scope.c_str());
    for (const Signal& s : signals_) {
      if (s.scope != scope) continue;
      if (s.width == 0)
        std::fprintf(out, "$var event 1 %s %s $end\n", s.id.c_str(), s.name.c_str());
      else
        std::fprintf(out, "$var wire %d %s %s $end\n", s.width, s.id.c_str(), s.name.c_str());
    }
    std::fputs("$upscope $end\n", out);
  }
  std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", out);
  for (const Signal& s : signals_) {
    if (s.width == 1) std::fprintf(out, "x%s\n", s.id.c_str());
    if (s.width > 1) std::fprintf(out, "bx %s\n", s.id.c_str());
  }
  std::fputs("$end\n", out);

  std::FILE* changes = changes_.get();
  std::fflush(changes);
  std::rewind(changes);
  char chunk[1 << 16];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, changes)) != 0;) {
    if (std::fwrite(chunk, 1, n, out) != n) break;
  }
  if (std::ferror(changes) != 0) note_error();
  std::fseek(changes, 0, SEEK_END);
  if (std::fflush(out) != 0 || std::ferror(out) != 0) note_error();
}

}  // namespace sim
