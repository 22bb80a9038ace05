// The WiFly driver on the chip model: port 0 with a scripted module (or the module model)
// on its line, the console on port 3, in virtual time on a fresh machine per test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "printf.h"
#include "semphr.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "uart.h"
#include "wifly.h"

namespace wifly_test {

inline constexpr sim::Nanos kMs = 1'000'000;

// A module on port 0 that keeps every byte it gets with its time, and answers each line
// it was told about (a command ended by CR LF, or "$$$") with a fixed reply after a delay.
class ScriptedModule final : public sim::SerialDevice {
 public:
  struct Received {
    sim::Nanos t;
    std::uint8_t byte;
  };
  // A transmission: the bytes the driver sent back to back, and when the first one ended.
  struct Transmission {
    sim::Nanos t;
    std::string bytes;
  };

  void attach(sim::SerialLine& line) override { line_ = &line; }
  void on_byte_from_chip(std::uint8_t byte) override {
    received_.push_back({sim::machine().now(), byte});
    current_.push_back(static_cast<char>(byte));
    const bool line_end = current_.size() >= 2 && current_.ends_with("\r\n");
    if (line_end || current_ == "$$$") {
      const std::string key = line_end ? current_.substr(0, current_.size() - 2) : current_;
      current_.clear();
      const auto it = replies_.find(key);
      if (it != replies_.end()) {
        for (const Reply& part : it->second) say_in(part.delay, part.text);
      }
    }
  }

  // Answers `line` (without its CR LF) with `text`, `delay` after its last byte.
  void reply(std::string line, std::string text, sim::Nanos delay = 20 * kMs) {
    replies_[std::move(line)] = {Reply{std::move(text), delay}};
  }
  // Adds a further piece to the answer to `line`, `delay` after its last byte.
  void reply_also(const std::string& line, std::string text, sim::Nanos delay) {
    replies_[line].push_back(Reply{std::move(text), delay});
  }
  // Sends `text` to the chip `delay` from now.
  void say_in(sim::Nanos delay, std::string text) {
    pending_.push_back(std::move(text));
    sim::machine().schedule_in(delay, &ScriptedModule::send_pending, this, pending_.size() - 1);
  }

  std::string text() const {
    std::string out;
    for (const auto& r : received_) out.push_back(static_cast<char>(r.byte));
    return out;
  }
  // Groups the received bytes into transmissions: a gap of more than two character
  // times starts a new one.
  std::vector<Transmission> transmissions() const {
    std::vector<Transmission> out;
    sim::Nanos last = 0;
    for (const auto& r : received_) {
      if (out.empty() || r.t - last > 3 * line_->char_time()) out.push_back({r.t, ""});
      out.back().bytes.push_back(static_cast<char>(r.byte));
      last = r.t;
    }
    return out;
  }
  sim::SerialLine& line() { return *line_; }

 private:
  struct Reply {
    std::string text;
    sim::Nanos delay;
  };
  static void send_pending(void* self, std::uint64_t index) {
    auto* me = static_cast<ScriptedModule*>(self);
    me->line_->send_to_chip(me->pending_[index]);
  }

  sim::SerialLine* line_ = nullptr;
  std::vector<Received> received_;
  std::string current_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::vector<std::string> pending_;
};

// What the chip sent on port 0, from the trace's byte records, grouped into
// transmissions: a gap of more than three character times starts a new one.
class Port0Tap final : public sim::TraceSink {
 public:
  struct Transmission {
    sim::Nanos t;  // end of its first byte
    sim::Nanos end;
    std::string bytes;
  };
  void record(sim::Nanos t, std::string_view ev, std::string_view fields) override {
    constexpr std::string_view kPrefix = "\"port\":0,\"dir\":\"tx\",\"byte\":";
    if (ev != "uart" || !fields.starts_with(kPrefix)) return;
    const char byte = static_cast<char>(std::stoi(std::string(fields.substr(kPrefix.size()))));
    if (list.empty() || t - list.back().end > 3 * 1'040'000) list.push_back({t, t, ""});
    list.back().bytes.push_back(byte);
    list.back().end = t;
  }
  std::vector<Transmission> list;
};

// Ports 0 and 3 opened as WiflyInit and PrintInit leave them, without the module reset.
// The driver's globals outlive a test, so each test starts them as a reset leaves them;
// the kernel mutexes are created once per process (the kernel heap is never freed).
class WiflyDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemInit();
    UART0Count = 0;
    UART3Count = 0;
    UART0TxEmpty = 1;
    UART3TxEmpty = 1;
    WiflyCleanBuffers();
    sizeAsk = 0;
    board_.attach(3, console_);
    scope_.get().set_trace(&tap_);
    if (xMutexPrint == nullptr) {
      PrintInit(3, 115200);
    } else {
      UARTInit(3, 115200);
    }
    if (xMutexWifly == nullptr) xMutexWifly = xSemaphoreCreateMutex();
  }
  // Plugs `device` into port 0 and opens the port as WiflyInit does.
  void plug(sim::SerialDevice& device) {
    board_.attach(0, device);
    UARTInit(0, 9600);
  }
  sim::Nanos now() { return scope_.get().now(); }
  std::string console() const { return console_.received(); }
  void clear_console() { console_.clear(); }

  sim::MachineScope scope_;
  sim::Board board_{scope_.get()};
  sim::ConsoleTerminal console_;
  Port0Tap tap_;
};

}  // namespace wifly_test
