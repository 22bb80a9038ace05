// The Wi-Fi module model. Timed output goes through after(): actions keyed by id, so that
// a reset (which drops them all) leaves the machine's pending events harmless.
#include "sim/wifly/wifly_module.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

namespace sim::wifly {
namespace {

// Times are whole nanoseconds, so 20 * kMs is 20'000'000.
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kBaseLatency = 20 * kMs;
// Used as a modulus: the remainder is 0 to 20, so an answer's ordinary latency is 20 to 40 ms.
constexpr std::uint64_t kLatencySpreadMs = 21;
constexpr Nanos kLateExtra = 1200 * kMs;          // past the firmware's 1000 ms windows
constexpr Nanos kLateOpenExtra = 10'500 * kMs;    // past the 10000 ms window after "open"
constexpr Nanos kAssociationTime = 120 * kMs;
constexpr Nanos kDhcpTime = 350 * kMs;
constexpr Nanos kConnectTime = 40 * kMs;
constexpr Nanos kPingTime = 30 * kMs;
constexpr std::size_t kMaxCommandLine = 256;
constexpr std::size_t kMaxRemoteString = 128;
constexpr std::size_t kLongAnswerBytes = 340;
constexpr unsigned kHttpClientProto = 0x10;

constexpr std::string_view kMacAddress = "00:06:66:50:1a:2b";
constexpr std::string_view kIpAddress = "192.168.1.23";

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The words are views into the line, so they must not outlive it. Runs of blanks produce no empty
// words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The text after the first n words of the line, without its leading blanks.
std::string_view rest_after(std::string_view line, std::size_t n) {
  // For "set com remote  GET$/a b" and n = 3 this yields "GET$/a b": blanks inside and after the
  // text are kept. With too few words i stops at the line's size, where substr still gives an
  // empty view.
  std::size_t i = 0;
  for (std::size_t w = 0; w < n; ++w) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

// The whole text must be digits and the value at most max. Empty text, a sign, trailing characters
// and overflow all give nullopt.
std::optional<unsigned> parse_unsigned(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Commands are split at blanks, so the firmware writes a blank inside a value as '$': "my$net" is
// stored as "my net".
std::string dollars_to_blanks(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '$', ' ');
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position and would keep the loop inserting. masked() does
  // pass one while no passphrase has been set.
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

void trace_http(std::string_view request_line, std::string_view server, int status, std::size_t bytes,
                std::string_view outcome) {
  // Checked first so that a run without a trace does not build the JSON.
  if (!machine().tracing()) return;
  const nlohmann::json fields = {{"request", request_line}, {"server", server}, {"status", status},
                                 {"bytes", bytes}, {"outcome", outcome}};
  // Bytes that are not UTF-8 (from a server, say) are replaced, never a reason to fail.
  const std::string body = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The outer braces are cut off, because trace() is handed bare fields, as in set_mode().
  machine().trace("wifly_http", std::string_view(body).substr(1, body.size() - 2));
}

std::string_view mode_name(WiflyModule::Mode mode) {
  switch (mode) {
    case WiflyModule::Mode::kReset: return "reset";
    case WiflyModule::Mode::kBooting: return "booting";
    case WiflyModule::Mode::kData: return "data";
    case WiflyModule::Mode::kCommand: return "command";
  }
  return "?";
}

}  // namespace

// The RSSI source is kept as a pointer and must outlive the module; null selects the module's own
// fixed one. An empty server map gets one entry, the name and port of the build pointing at the
// default endpoint.
WiflyModule::WiflyModule(WiflyModuleConfig config, RssiSource* rssi)
    : config_(std::move(config)), rssi_(rssi != nullptr ? rssi : &fixed_rssi_) {
  if (config_.servers.empty()) {
    config_.servers.add(build_server_name(), build_server_port(), WebServerMap::kDefaultEndpoint);
  }
}

WiflyModule::~WiflyModule() = default;

// Until a line is attached, send() drops its bytes and pump() treats the line as idle.
void WiflyModule::attach(SerialLine& line) { line_ = &line; }

void WiflyModule::on_pin_level(int port, int pin, bool high) {
  if (port != kResetPort || pin != kResetPin) return;
  if (!high) {
    // Held in reset: everything pending is dropped and the unsaved settings are lost.
    reset_high_ = false;
    // Pending work is stopped in two ways: raising the connection generation makes scheduled pumps
    // and connects stale, and emptying actions_ leaves the scheduled ids with nothing to run.
    drop_connection();
    actions_.clear();
    guard_.reset();
    line_buffer_.clear();
    ssid_.clear();
    passphrase_.clear();
    associated_ = false;
    // From here on the settings return to the values the module starts with, so the firmware has
    // to send its configuration again after each reset.
    proto_ = 2;
    dns_name_.clear();
    host_ = "0.0.0.0";
    remote_port_ = 2000;
    format_ = 0;
    remote_.clear();
    tx_power_ = 12;
    set_mode(Mode::kReset);
    return;
  }
  // Only a rising edge starts the module. A repeated high level would otherwise schedule a second
  // boot and a second banner.
  if (reset_high_) return;
  reset_high_ = true;
  if (has(WiflyFault::kSilent)) return;  // a dead module never starts
  set_mode(Mode::kBooting);
  after(kBootTime, [this] { boot(); });
}

// The moment is kept as the zero of "show time". The banner goes through send() and not answer(),
// so the late, long and garbage faults leave it alone, while a line error can still hit it.
void WiflyModule::boot() {
  boot_time_ = machine().now();
  set_mode(Mode::kData);
  send("wifly-GSX Ver " + config_.version + " Build r1050, Dec 21 2026 on RN-131C\r\nMAC Addr=" +
           std::string(kMacAddress) + "\r\n*READY*\r\n",
       true);
}

void WiflyModule::set_mode(Mode mode) {
  // Setting the present mode again does nothing, so the trace holds one record for each real
  // change.
  if (mode == mode_) return;
  mode_ = mode;
  if (machine().tracing()) machine().trace("wifly_mode", "\"mode\":\"" + std::string(mode_name(mode)) + "\"");
}

void WiflyModule::on_byte_from_chip(std::uint8_t byte) {
  // Bytes that arrive in reset or while booting are lost and do not reach the guard either.
  if (mode_ == Mode::kReset || mode_ == Mode::kBooting) return;
  const Nanos now = machine().now();
  // The guard names a moment at which a "$$$" would be complete. The action asks again then, with
  // that same moment, because bytes arriving in between may have spoiled the sequence.
  if (const auto deadline = guard_.on_byte(now, byte)) {
    after(*deadline - now, [this, d = *deadline] {
      if (guard_.completed(d)) on_dollar_sequence();
    });
  }
  // In data mode no connection is open any more (each answer ends with the server's
  // close), so other bytes go nowhere.
  if (mode_ == Mode::kCommand) on_command_char(byte);
}

void WiflyModule::on_dollar_sequence() {
  // Back to command mode: the connection, and what of its answer had not reached the line, go.
  drop_connection();
  if (mode_ == Mode::kCommand) {
    // The documented module does not recognise "$$$" in command mode: the three characters
    // were echoed and stay on the command line, and the next CR gives "ERR: ?-Cmd".
    if (!has(WiflyFault::kLenientDollar)) return;
    // Under this fault the three dollars, already collected as command characters, are thrown away
    // so that the next command starts clean.
    line_buffer_.clear();
  }
  set_mode(Mode::kCommand);
  answer("CMD\r\n", false);
}

void WiflyModule::on_command_char(std::uint8_t byte) {
  // Line feeds are ignored, so CR LF ends one command and not two.
  if (byte == '\n') return;
  if (byte == '\r') {
    send("\r\n", false);
    const std::string line = std::move(line_buffer_);
    // A moved-from string has no promised content, so it is cleared before the next command
    // collects in it.
    line_buffer_.clear();
    execute(line);
    return;
  }
  send(std::string(1, static_cast<char>(byte)), false);
  // Beyond 256 characters a byte is still echoed but no longer stored, so the command that runs is
  // the first 256.
  if (line_buffer_.size() < kMaxCommandLine) line_buffer_.push_back(static_cast<char>(byte));
}

// execute() calls this before the command takes effect, so a new phrase is not in passphrase_ yet.
// The first test therefore masks by the command's form, and the two replacements catch the known
// phrases in other commands.
std::string WiflyModule::masked(std::string text) const {
  if (lower(text).starts_with("set wlan phrase")) text = "set wlan phrase " + std::string(kPassphraseMask);
  replace_all(text, config_.network.passphrase, kPassphraseMask);
  replace_all(text, passphrase_, kPassphraseMask);
  return text;
}

// Keeps the masked command in a bounded history, then picks the branch from the first word or two
// in any letter case. The words are views into line, so a delayed action must copy what it needs.
void WiflyModule::execute(const std::string& line) {
  commands_.push_back(masked(line));
  if (commands_.size() > kKeptCommands) commands_.pop_front();
  const auto words = split_words(line);
  if (words.empty()) {
    // An empty line is answered with the prompt alone.
    answer("");
    return;
  }
  const std::string command = lower(words[0]);
  const std::string what = words.size() > 1 ? lower(words[1]) : std::string();
  if (command == "set") {
    execute_set(words, line);
  } else if (command == "join") {
    join(rest_after(line, 1));
  } else if (command == "open" && words.size() == 1) {
    open();
  } else if (command == "exit") {
    // The mode changes at once, while the text follows after the answer's latency. No prompt goes
    // with it, since data mode has none.
    set_mode(Mode::kData);
    answer("EXIT\r\n", false);
  } else if (command == "show" && what == "rssi") {
    answer("RSSI=(" + std::to_string(rssi_->read_rssi_dbm()) + ") dBm\r\n");
  } else if (command == "show" && what == "time") {
    // Whole seconds since boot, rounded down: 1999 ms shows as 1.
    const Nanos up = (machine().now() - boot_time_) / (1000 * kMs);
    answer("Time=NOT SET\r\nUpTime=" + std::to_string(up) + "\r\n");
  } else if (command == "get" && what == "ip") {
    const std::string ip = associated_ ? std::string(kIpAddress) : "0.0.0.0";
    answer(std::string("IF=") + (associated_ ? "UP" : "DOWN") + "\r\nDHCP=ON\r\nIP=" + ip +
           ":2000\r\nNM=255.255.255.0\r\nGW=192.168.1.1\r\nHOST=" + host_ + ":" + std::to_string(remote_port_) +
           "\r\nPROTO=" + std::to_string(proto_) + "\r\nMTU=1460\r\n");
  } else if (command == "get" && what == "wlan") {
    answer("SSID=" + ssid_ + "\r\nChan=6\r\nExtAnt=0\r\nJoin=1\r\nAuth=WPA2\r\nMask=0x1fff\r\nRate=12, 24 Mb\r\n" +
           "Linkmon=0\r\nPassphrase=" + std::string(kPassphraseMask) + "\r\nTxPower=" + std::to_string(tx_power_) +
           "\r\n");
  } else if (command == "ping" && words.size() == 2) {
    // The reply is timed from the delay that answer() drew, so it always follows this line: with
    // 35 ms drawn it comes after 65 ms. The host is copied because the words are gone by then.
    const Nanos d = answer("Ping try 1\r\n");
    if (associated_) {
      after(d + kPingTime, [this, host = std::string(words[1])] {
        send("64 bytes from " + host + ": icmp_seq=1 ttl=64 time=12 ms\r\n", true);
      });
    }
  } else {
    answer("ERR: ?-Cmd\r\n");
  }
}

// Group and key match in any letter case. The value is the rest of the line, so it may contain
// blanks. A bad value leaves the setting as it was.
void WiflyModule::execute_set(const std::vector<std::string_view>& words, std::string_view line) {
  const std::string group = words.size() > 1 ? lower(words[1]) : std::string();
  const std::string key = words.size() > 2 ? lower(words[2]) : std::string();
  const std::string_view value = rest_after(line, 3);
  auto ok = [this] { answer("AOK\r\n"); };
  auto bad = [this] { answer("ERR: Bad Args\r\n"); };
  if (group == "wlan" && key == "phrase") {
    if (value.empty()) return bad();
    passphrase_ = dollars_to_blanks(value);
    ok();
  } else if (group == "wlan" && key == "ssid") {
    if (value.empty()) return bad();
    ssid_ = dollars_to_blanks(value);
    ok();
  } else if (group == "wlan" && key == "tx") {
    const auto power = parse_unsigned(value, 12);
    if (!power) return bad();
    // 0 stands for the full value, so "set wlan tx 0" and "set wlan tx 12" store the same power.
    tx_power_ = *power == 0 ? 12 : *power;
    ok();
  } else if (group == "ip" && key == "proto") {
    const auto proto = parse_unsigned(value, 255);
    if (!proto) return bad();
    proto_ = *proto;
    ok();
  } else if (group == "ip" && key == "host") {
    if (value.empty()) return bad();
    host_ = value == "0" ? "0.0.0.0" : std::string(value);
    ok();
  } else if (group == "ip" && key == "remote") {
    const auto port = parse_unsigned(value, 65535);
    if (!port || *port == 0) return bad();
    remote_port_ = static_cast<std::uint16_t>(*port);
    ok();
  } else if (group == "dns" && key == "name") {
    if (value.empty() || value.size() > 64) return bad();
    dns_name_ = std::string(value);
    ok();
  } else if (group == "option" && key == "format") {
    const auto format = parse_unsigned(value, 255);
    if (!format) return bad();
    format_ = *format;
    ok();
  } else if (group == "com" && key == "remote") {
    if (value.size() > kMaxRemoteString) return bad();
    // Whether '$' becomes a blank depends on proto_ at this moment, so "set ip proto" has to come
    // first. A later change of protocol does not convert the stored string.
    remote_ = (proto_ & kHttpClientProto) != 0 ? dollars_to_blanks(value) : std::string(value);
    ok();
  } else {
    answer("ERR: ?-Cmd\r\n");
  }
}

void WiflyModule::join(std::string_view ssid_given) {
  const std::string ssid = ssid_given.empty() ? ssid_ : dollars_to_blanks(ssid_given);
  // Cleared before the name is checked, so a failed join also ends an earlier association.
  associated_ = false;
  if (ssid != config_.network.ssid) {
    answer("Auto-Assoc " + ssid + " chan=0 mode=NONE FAILED\r\n");
    return;
  }
  ssid_ = ssid;
  const Nanos d = answer("Auto-Assoc " + ssid + " chan=6 mode=WPA2 SCAN OK\r\n");
  // The steps follow one another in virtual time: with a latency of 30 ms the association is
  // reported at 150 ms and the address at 500 ms. The passphrase is compared at the first step,
  // not when the command came.
  after(d + kAssociationTime, [this, ssid] {
    if (passphrase_ != config_.network.passphrase) {
      send("Disconn from " + ssid + ",AUTH-ERR\r\n", true);
      return;
    }
    send("Associated!\r\nDHCP: Start\r\n", true);
    after(kDhcpTime, [this] {
      // Set only once the address is there, so an "open" sent between "Associated!" and this point
      // is still refused.
      associated_ = true;
      send("DHCP in " + std::to_string(kDhcpTime / kMs) + "ms, lease=86400s\r\nIF=UP\r\nDHCP=ON\r\nIP=" +
               std::string(kIpAddress) + ":2000\r\nNM=255.255.255.0\r\nGW=192.168.1.1\r\nListen on 2000\r\n",
           true);
    });
  });
}

// With format bit 0 set, "GET /a" becomes "GET /a HTTP/1.0" plus a Host line and the blank line
// that ends the header. Without it only a line end is added, and the rest is up to the firmware.
std::string WiflyModule::http_request() const {
  // Format bit 0: the module adds the HTTP header itself.
  if ((format_ & 1) != 0) return remote_ + " HTTP/1.0\r\nHost: " + dns_name_ + "\r\n\r\n";
  return remote_ + "\r\n";
}

void WiflyModule::open() {
  // The hook sees the remote string of each "open", including those refused below.
  if (on_open_) on_open_(remote_);
  const std::string request = http_request();
  const std::string request_line = request.substr(0, request.find("\r\n"));
  if (!associated_) {
    trace_http(request_line, "", 0, 0, "not-associated");
    answer("Connect FAILED: not associated\r\n");
    return;
  }
  const std::string name = host_ == "0.0.0.0" ? dns_name_ : host_;
  const auto server = config_.servers.lookup(name, remote_port_);
  if (!server) {
    trace_http(request_line, name + ":" + std::to_string(remote_port_), 0, 0, "unknown-name");
    answer("Connect FAILED: DNS lookup of " + name + " failed\r\n");
    return;
  }
  const Nanos d = answer("Connect to " + server->host + ":" + std::to_string(server->port) + "\r\n");
  const Nanos late = has(WiflyFault::kLateAnswer) ? kLateOpenExtra : 0;
  // A "$$$" before the connection is made calls it off, as it drops one that is open:
  // otherwise a late connection would take the module out of the command mode the
  // firmware has just asked for.
  after(d + kConnectTime + late, [this, server = *server, generation = connection_generation_] {
    if (generation == connection_generation_) connect(server);
  });
}

void WiflyModule::connect(const Endpoint& server) {
  // Built again from the settings as they are now, which may have changed since the "open" was
  // answered.
  const std::string request = http_request();
  request_line_ = request.substr(0, request.find("\r\n"));
  server_text_ = server.text();
  ++http_exchanges_;
  if (has(WiflyFault::kServerSilent)) {
    // Connected, and nothing ever comes back; "$$$" later drops the connection.
    trace_http(request_line_, server_text_, 0, 0, "no-answer");
    set_mode(Mode::kData);
    send("*OPEN*", true);
    return;
  }
  if (has(WiflyFault::kServerRefused)) {
    trace_http(request_line_, server_text_, 0, 0, "refused");
    send("Connect FAILED\r\n", true);
    return;
  }
  // The run's own source address is tried only when none is configured, and not for an IPv6
  // server. If that connection is not valid, a second try goes out without a source address; a
  // configured address gets no second try.
  const bool run_source = config_.source_address.empty() && !config_.run_source_address.empty() &&
                          server.host.find(':') == std::string::npos;
  auto connection = std::make_unique<HttpConnection>(server, request, config_.http_timeouts,
                                                     run_source ? config_.run_source_address : config_.source_address);
  if (run_source && !connection->valid()) {
    connection = std::make_unique<HttpConnection>(server, request, config_.http_timeouts, std::string{});
  }
  if (!connection->valid()) {
    trace_http(request_line_, server_text_, 0, 0, "refused");
    send("Connect FAILED\r\n", true);
    return;
  }
  connection_ = std::move(connection);
  // Raised before pump_at() below, which stamps its event with the current generation. Pumps left
  // from an earlier connection no longer match and do nothing.
  ++connection_generation_;
  received_.clear();
  answer_head_.clear();
  answer_complete_ = false;
  traced_ = false;
  set_mode(Mode::kData);
  send("*OPEN*", true);
  pump_at(machine().now() + (has(WiflyFault::kServerSlow) ? kSlowServerDelay : 0));
  // At full speed the first read happens now, with virtual time standing still: a short
  // answer is then known, and traced, at the moment of the request.
  if (!has(WiflyFault::kServerSlow) && machine().speed() == 0) pump();
}

void WiflyModule::pump_at(Nanos t) {
  machine().schedule_at(t, &WiflyModule::on_pump, this, connection_generation_);
}

void WiflyModule::on_pump(void* context, std::uint64_t generation) {
  auto* self = static_cast<WiflyModule*>(context);
  if (generation == self->connection_generation_) self->pump();
}

// One step of moving the server's answer to the chip: read into received_, send at most one chunk
// if the line is idle, then schedule the next step. It stops scheduling itself when the connection
// is gone and the buffer is empty.
void WiflyModule::pump() {
  if (!connection_ && received_.empty()) return;
  const bool paced = machine().speed() > 0;
  // Read what fits. At full speed a read waits, with virtual time standing still, until
  // the buffer is full or the answer is complete, so the same answer always reaches the
  // line the same way; a paced run takes what has arrived by now, so that the server's
  // wall-clock latency shows in virtual time.
  if (connection_ && received_.size() < kReceiveBuffer && (paced || received_.empty())) {
    const std::size_t before = received_.size();
    const HttpConnection::Read r = connection_->read(kReceiveBuffer - received_.size(), !paced, received_);
    // The first 16 bytes are kept apart for the status code, because received_ is erased as it is
    // sent.
    if (answer_head_.size() < 16)
      answer_head_.append(received_, before, std::min<std::size_t>(16 - answer_head_.size(), received_.size() - before));
    if (r != HttpConnection::Read::kData) {
      answer_complete_ = true;
      // The record is written before the connection is released, since it takes the byte count
      // from it.
      trace_connection(r == HttpConnection::Read::kClosed ? "answered" : "timed-out");
      connection_.reset();
    }
  }
  const Nanos idle = line_ != nullptr ? line_->idle_at() : machine().now();
  if (!received_.empty() && idle <= machine().now()) {
    const std::size_t n = std::min(kLineChunk, received_.size());
    std::string chunk = received_.substr(0, n);
    received_.erase(0, n);
    // When the end is already known, the close mark travels with the last bytes.
    if (received_.empty() && answer_complete_) chunk += "*CLOS*";
    send(std::move(chunk), true);
  } else if (received_.empty() && answer_complete_) {
    // Here the server closed after the last bytes had gone out, so the mark is sent on its own.
    send("*CLOS*", true);
    answer_complete_ = false;
    return;
  }
  if (received_.empty() && !connection_) {
    answer_complete_ = false;
    return;
  }
  // Next: when the line has taken what it has, or, waiting for the server, a moment later.
  const Nanos next_idle = line_ != nullptr ? line_->idle_at() : machine().now();
  // Remaining bytes wait for the line to fall idle. With none left the server is asked again: at
  // least kPacedPoll later in a paced run, but without that pause at full speed, where the read
  // itself waits.
  if (!received_.empty())
    pump_at(next_idle);
  else
    pump_at(std::max(next_idle, machine().now() + (paced ? kPacedPoll : 0)));
}

void WiflyModule::trace_connection(std::string_view outcome) {
  // One record per connection: an answer already traced as complete is not traced again as dropped
  // when "$$$" cuts off its remaining bytes.
  if (traced_) return;
  traced_ = true;
  trace_http(request_line_, server_text_, http_status_of(answer_head_), connection_ ? connection_->received() : 0,
             outcome);
}

void WiflyModule::drop_connection() {
  if (connection_) {
    trace_connection("dropped");
    connection_.reset();
  }
  received_.clear();
  answer_complete_ = false;
  // Raised even when no connection is open, because an "open" may be waiting for its connect time
  // and must be called off too.
  ++connection_generation_;
}

void WiflyModule::set_fault(WiflyFault fault, bool on) {
  if (on)
    config_.faults.insert(fault);
  else
    config_.faults.erase(fault);
}

void WiflyModule::send(std::string bytes, bool faulty) {
  if (line_ == nullptr || bytes.empty()) return;
  // Switched on while running: the module goes on working and says nothing.
  if (has(WiflyFault::kSilent)) return;
  // The generator is asked only when the fault is on, so switching it off costs no random numbers.
  // About one run in three is hit.
  if (faulty && has(WiflyFault::kLineErrors) && machine().rng()() % 3 == 0) {
    // One byte somewhere in this run reaches the chip with a framing error.
    const std::size_t at = machine().rng()() % bytes.size();
    // The position is 0 to size - 1, so at least one byte follows the injected error; at 0 the
    // first part is empty.
    line_->send_to_chip(std::string_view(bytes).substr(0, at));
    line_->inject_framing_error();
    line_->send_to_chip(std::string_view(bytes).substr(at));
    return;
  }
  line_->send_to_chip(bytes);
}

// Builds the text, schedules it and returns the delay, so that callers can time what follows. The
// order counts: padding, then noise, then the prompt, so neither fault alters the prompt itself.
Nanos WiflyModule::answer(std::string body, bool with_prompt) {
  if (has(WiflyFault::kLongAnswer) && !body.empty()) {
    // Whole lines are added until the length reaches 340 bytes, which is past the 320 the fault
    // promises. An empty answer is left empty.
    for (int n = 1; body.size() < kLongAnswerBytes; ++n) {
      body += "Status line " + std::to_string(n) + " of an over-long answer from the module\r\n";
    }
  }
  if (has(WiflyFault::kGarbage)) {
    auto& rng = machine().rng();
    // One to six random bytes at any position, including before the first and after the last byte.
    const std::size_t count = 1 + rng() % 6;
    const std::size_t at = body.empty() ? 0 : rng() % (body.size() + 1);
    std::string noise;
    for (std::size_t i = 0; i < count; ++i) noise.push_back(static_cast<char>(rng() % 256));
    body.insert(at, noise);
  }
  if (with_prompt) body += prompt();
  const Nanos d = answer_delay();
  after(d, [this, text = std::move(body)]() mutable { send(std::move(text), true); });
  return d;
}

// Draws a new latency each time: 20 to 40 ms, or 1220 to 1240 ms with the late fault, which also
// exceeds the firmware's 1000 ms windows.
Nanos WiflyModule::answer_delay() {
  const Nanos latency = kBaseLatency + (machine().rng()() % kLatencySpreadMs) * kMs;
  return has(WiflyFault::kLateAnswer) ? latency + kLateExtra : latency;
}

// The machine gets only an id and this pointer, and the function stays in actions_. Ids are not
// reused, so an event left from before a reset cannot run a newer action.
void WiflyModule::after(Nanos delay, std::function<void()> action) {
  const std::uint64_t id = next_action_++;
  actions_.emplace(id, std::move(action));
  machine().schedule_in(delay, &WiflyModule::run_action, this, id);
}

void WiflyModule::run_action(void* context, std::uint64_t id) {
  auto* self = static_cast<WiflyModule*>(context);
  const auto it = self->actions_.find(id);
  if (it == self->actions_.end()) return;  // dropped by a reset
  auto action = std::move(it->second);
  // Taken out of the map before it runs, because the action may call after() and change the map.
  self->actions_.erase(it);
  action();
}

}  // namespace sim::wifly
