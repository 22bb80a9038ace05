// Model of the WiFly Wi-Fi module on serial port 0 with its reset line on P0.22: start-up
// text, command mode behind "$$$" and its guard time, echo, the settings and replies the
// firmware meets, network join, RSSI, diagnostics, and the HTTP client, which makes real
// requests to servers on the loopback interface while virtual time stands still.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/serial_device.h"
#include "sim/wifly/dollar_guard.h"
#include "sim/wifly/http_exchange.h"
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
  std::string version = "4.00";
};

class WiflyModule final : public SerialDevice, public PinListener {
 public:
  static constexpr int kResetPort = 0;
  static constexpr int kResetPin = 22;
  static constexpr Nanos kBootTime = 150'000'000;
  static constexpr std::string_view kPassphraseMask = "********";

  enum class Mode { kReset, kBooting, kData, kCommand };

  // `rssi` is not owned; nullptr answers a fixed reading until set_rssi_source is called.
  explicit WiflyModule(WiflyModuleConfig config, RssiSource* rssi = nullptr);
  ~WiflyModule() override;
  WiflyModule(const WiflyModule&) = delete;
  WiflyModule& operator=(const WiflyModule&) = delete;

  void attach(SerialLine& line) override;
  void on_byte_from_chip(std::uint8_t byte) override;
  void on_pin_level(int port, int pin, bool high) override;

  // The world's radio model, once it exists (not owned).
  void set_rssi_source(RssiSource* rssi) { rssi_ = rssi != nullptr ? rssi : &fixed_rssi_; }

  Mode mode() const { return mode_; }
  bool associated() const { return associated_; }
  std::string prompt() const { return "<" + config_.version + "> "; }
  // Every command line the module has received, the passphrase masked.
  const std::vector<std::string>& commands() const { return commands_; }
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

  std::vector<std::string> commands_;
  std::size_t http_exchanges_ = 0;
};

}  // namespace sim::wifly
