// A stand-in for the Wi-Fi module on port 0 for the telemetry client's tests: it records
// every byte the chip sends with its virtual time, and answers a command line it knows
// ("open", "$$$", a setting) with scripted text a little after the line ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/chip/serial_device.h"

namespace ostrand_test {

class ScriptedModule final : public sim::SerialDevice {
 public:
  struct SentByte {
    sim::Nanos t;
    std::uint8_t byte;
    bool operator==(const SentByte&) const = default;
  };

  // `line` is the command without its CR LF, or "$$$".
  void answer(const std::string& line, std::string reply) { replies_[line] = std::move(reply); }

  void attach(sim::SerialLine& line) override { line_ = &line; }
  void on_byte_from_chip(std::uint8_t byte) override {
    sent_.push_back({sim::machine().now(), byte});
    pending_ += static_cast<char>(byte);
    if (pending_ == "$$$") {
      finish("$$$");
    } else if (pending_.size() >= 2 && pending_.ends_with("\r\n")) {
      finish(pending_.substr(0, pending_.size() - 2));
    }
  }

  const std::vector<SentByte>& sent() const { return sent_; }
  std::string sent_text() const {
    std::string text;
    for (const SentByte& s : sent_) text += static_cast<char>(s.byte);
    return text;
  }
  // The command lines and "$$$" as the chip sent them, in order.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static constexpr sim::Nanos kReplyDelay = 20'000'000;  // 20 ms

  void finish(const std::string& line) {
    lines_.push_back(line);
    pending_.clear();
    const auto it = replies_.find(line);
    if (it == replies_.end()) return;
    outgoing_.push_back(it->second);
    sim::machine().schedule_in(kReplyDelay, &ScriptedModule::send_next, this);
  }
  static void send_next(void* self, std::uint64_t) {
    auto& module = *static_cast<ScriptedModule*>(self);
    module.line_->send_to_chip(module.outgoing_.front());
    module.outgoing_.erase(module.outgoing_.begin());
  }

  sim::SerialLine* line_ = nullptr;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> outgoing_;
  std::string pending_;
  std::vector<SentByte> sent_;
  std::vector<std::string> lines_;
};

}  // namespace ostrand_test
