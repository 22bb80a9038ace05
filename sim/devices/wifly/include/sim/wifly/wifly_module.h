// Model of the WiFly Wi-Fi module on serial port 0 with its reset line on P0.22: start-up
// text, command mode behind "$$$" and its guard time, echo, the settings and replies the
// firmware meets, network join, RSSI, diagnostics, and the HTTP client, which makes real
// requests to servers on the loopback interface while virtual time stands still.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip/serial_device.h"
#include "sim/wifly/dollar_guard.h"
#include "sim/wifly/http_connection.h"
#include "sim/wifly/rssi_source.h"
#include "sim/wifly/web_server_map.h"
#include "sim/wifly/wifly_faults.h"

namespace sim::wifly {

// The wireless network the model lets the module join.
struct WiflyNetwork {
  std::string ssid;
  std::string passphrase;  // never shown: the model prints and records it masked
};

// The network, server name and port that the firmware is built with.
WiflyNetwork build_network();
std::string build_server_name();
std::uint16_t build_server_port();

struct WiflyModuleConfig {
  WiflyNetwork network = build_network();
  WebServerMap servers;  // empty: the built-in server name and port go to 127.0.0.1:8080
  WiflyFaultSet faults;
  HttpTimeouts http_timeouts;
  std::string source_address;  // the module's own loopback address for its connections; empty: any
  // Without source_address: the run's own IPv4 loopback address, for connections to an IPv4
  // server (as a real module has an address of its own, two runs are two robots to a server
  // that keys robots by address); where it cannot be bound, the system's choice.
  std::string run_source_address;
  std::string version = "4.00";
};

class WiflyModule final : public SerialDevice, public PinListener {
 public:
  static constexpr int kResetPort = 0;
  static constexpr int kResetPin = 22;
  static constexpr Nanos kBootTime = 150'000'000;
  static constexpr std::string_view kPassphraseMask = "********";
  // The module's serial rate as it leaves the factory.
  static constexpr std::uint32_t kUartBaud = 9600;
  // The most of a server's answer the module holds that has not reached the serial line:
  // one packet of the module's MTU, 1460 as its "get ip" reports. While the buffer is full
  // the module reads no more, and the server waits on the TCP window.
  static constexpr std::size_t kReceiveBuffer = 1460;
  // The buffer goes to the line this much at a time, so that a "$$$" that drops the
  // connection leaves at most this much still to arrive.
  static constexpr std::size_t kLineChunk = 64;
  // How often a paced run looks for what the server has sent meanwhile.
  static constexpr Nanos kPacedPoll = 2'000'000;
  // The slow-server fault: the answer comes this long after the request, past the
  // firmware's 10000 ms window after "open".
  static constexpr Nanos kSlowServerDelay = 11'000'000'000;

  enum class Mode { kReset, kBooting, kData, kCommand };

  // `rssi` is not owned; nullptr answers a fixed reading until set_rssi_source is called.
  explicit WiflyModule(WiflyModuleConfig config, RssiSource* rssi = nullptr);
  ~WiflyModule() override;
  WiflyModule(const WiflyModule&) = delete;
  WiflyModule& operator=(const WiflyModule&) = delete;

  void attach(SerialLine& line) override;
  void on_byte_from_chip(std::uint8_t byte) override;
  std::uint32_t receive_baud() const override { return kUartBaud; }
  void on_pin_level(int port, int pin, bool high) override;

  // Switches a fault on or off from now on (a soak run changes them as it goes).
  void set_fault(WiflyFault fault, bool on);
  const WiflyFaultSet& faults() const { return config_.faults; }
  // Whether a connection to a server is open, or its answer still on the way to the line.
  bool connected() const { return connection_ != nullptr || !received_.empty(); }

  // The world's radio model, once it exists (not owned).
  void set_rssi_source(RssiSource* rssi) { rssi_ = rssi != nullptr ? rssi : &fixed_rssi_; }

  Mode mode() const { return mode_; }
  bool associated() const { return associated_; }
  std::string prompt() const { return "<" + config_.version + "> "; }
  // The last kKeptCommands command lines the module has received, the passphrase masked
  // (a long run keeps no more).
  static constexpr std::size_t kKeptCommands = 256;
  const std::deque<std::string>& commands() const { return commands_; }
  // Called with the stored remote string each time an "open" command is executed,
  // whatever comes of it.
  void set_on_open(std::function<void(const std::string& remote)> observer) { on_open_ = std::move(observer); }
  // The remote string as stored ('$' read as a blank in the HTTP client mode).
  const std::string& remote_string() const { return remote_; }
  std::size_t http_exchanges() const { return http_exchanges_; }

 private:
  void boot();
  void set_mode(Mode mode);
  void on_command_char(std::uint8_t byte);
  void on_dollar_sequence();
  void execute(const std::string& line);
  void execute_set(const std::vector<std::string_view>& words, std::string_view rest);
  void join(std::string_view ssid);
  void open();
  void connect(const Endpoint& server);
  std::string http_request() const;
  // Moves the server's answer to the line, reading more as the buffer empties, until the
  // server closes the connection or the firmware's "$$$" drops it.
  void pump();
  static void on_pump(void* context, std::uint64_t generation);
  void pump_at(Nanos t);
  void trace_connection(std::string_view outcome);
  void drop_connection();

  // Output: every byte to the chip goes through send(), where the line faults act.
  // `faulty`: the line faults may act on these bytes (answers, not echoes).
  void send(std::string bytes, bool faulty);
  // Schedules an answer after the module's latency; returns that delay.
  Nanos answer(std::string body, bool with_prompt = true);
  Nanos answer_delay();
  void after(Nanos delay, std::function<void()> action);
  static void run_action(void* context, std::uint64_t id);
  bool has(WiflyFault fault) const { return config_.faults.contains(fault); }
  std::string masked(std::string text) const;

  WiflyModuleConfig config_;
  FixedRssi fixed_rssi_;
  RssiSource* rssi_;
  SerialLine* line_ = nullptr;

  Mode mode_ = Mode::kReset;
  bool reset_high_ = false;
  Nanos boot_time_ = 0;
  DollarGuard guard_;
  std::string line_buffer_;
  std::map<std::uint64_t, std::function<void()>> actions_;  // pending timed actions by id
  std::uint64_t next_action_ = 0;

  // Settings, as the firmware sends them.
  std::string ssid_;
  std::string passphrase_;
  bool associated_ = false;
  unsigned proto_ = 2;
  std::string dns_name_;
  std::string host_ = "0.0.0.0";
  std::uint16_t remote_port_ = 2000;
  unsigned format_ = 0;
  std::string remote_;
  unsigned tx_power_ = 12;

  // The HTTP connection: open while connection_ is set; received_ holds what came from
  // the server and has not gone to the line (at most kReceiveBuffer bytes).
  std::unique_ptr<HttpConnection> connection_;
  std::string received_;
  bool answer_complete_ = false;  // the server closed: "*CLOS*" follows the last byte
  std::string answer_head_;       // the answer's first bytes, for the trace's status
  std::string request_line_;
  std::string server_text_;
  std::uint64_t connection_generation_ = 0;  // pump events of an earlier connection are stale
  bool traced_ = false;

  std::deque<std::string> commands_;
  std::function<void(const std::string&)> on_open_;
  std::size_t http_exchanges_ = 0;
};

}  // namespace sim::wifly
