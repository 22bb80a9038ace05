// A line peer for the Wi-Fi module model: records every byte the module sends to the chip
// with the virtual time it arrives, and types bytes to the module at the line rate.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/machine.h"
#include "sim/chip/serial_device.h"
#include "sim/wifly/wifly_module.h"

namespace sim::wifly::testing {

inline constexpr Nanos kMs = 1'000'000;

class RecordingLine final : public SerialLine {
 public:
  struct Byte {
    Nanos arrives;
    char value;
    bool framing_error;
  };

  void send_to_chip(std::string_view bytes) override {
    for (const char b : bytes) {
      const Nanos start = std::max(machine().now(), idle_);
      idle_ = start + char_time();
      bytes_.push_back({idle_, b, next_error_});
      next_error_ = false;
    }
  }
  void inject_framing_error() override { next_error_ = true; }
  Nanos char_time() const override { return 1'036'800; }  // 10 bits at 9645 baud
  Nanos idle_at() const override { return std::max(machine().now(), idle_); }

  // Everything that has reached the chip by now (framing-error bytes included).
  std::string text() const { return text_between(0, machine().now()); }
  std::string text_between(Nanos from, Nanos to) const {
    std::string out;
    for (const auto& b : bytes_) {
      if (b.arrives > from && b.arrives <= to) out.push_back(b.value);
    }
    return out;
  }
  const std::vector<Byte>& bytes() const { return bytes_; }

 private:
  std::vector<Byte> bytes_;
  Nanos idle_ = 0;
  bool next_error_ = false;
};

// A machine, a line and a module that has been reset and has booted.
class WiflyModuleTest : public ::testing::Test {
 protected:
  void make(WiflyModuleConfig config = test_config(), RssiSource* rssi = nullptr) {
    module_ = std::make_unique<WiflyModule>(std::move(config), rssi);
    module_->attach(line_);
  }
  static WiflyModuleConfig test_config() {
    WiflyModuleConfig config;
    config.network = {"TestNet", "PASSPHRASE0123456789"};
    return config;
  }
  void power_up() {
    module_->on_pin_level(0, 22, false);
    run_for(1 * kMs);
    module_->on_pin_level(0, 22, true);
    run_for(400 * kMs);
  }
  void run_for(Nanos d) { machine().run_until(machine().now() + d); }
  // Types bytes as the chip would send them: one every character time.
  void type(std::string_view bytes) {
    for (const char b : bytes) {
      run_for(line_.char_time());
      module_->on_byte_from_chip(static_cast<std::uint8_t>(b));
    }
  }
  void enter_command_mode() {
    run_for(300 * kMs);
    type("$$$");
    run_for(600 * kMs);
  }
  // Sends one command line and returns what came back within the window.
  std::string command(std::string_view text, Nanos window = 1000 * kMs) {
    const Nanos from = machine().now();
    type(text);
    type("\r\n");
    run_for(window);
    return line_.text_between(from, machine().now());
  }

  MachineScope scope_;
  RecordingLine line_;
  std::unique_ptr<WiflyModule> module_;
};

}  // namespace sim::wifly::testing
