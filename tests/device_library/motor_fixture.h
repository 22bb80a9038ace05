// A chip with the motor driver's neighbours started as main starts them: the console on
// port 3, a scripted Wi-Fi module on port 0 (it answers "show rssi" from a list) and a
// recording motor board on port 1 that may answer each command.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "LPC17xx.h"
#include "motor.h"
#include "printf.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "uart.h"
#include "wifly.h"

namespace motor_test {

using sim::Nanos;
constexpr Nanos kMs = 1'000'000;

// The board's side of port 1: every byte with the time its frame ended.
class RecordingMotorBoard final : public sim::SerialDevice {
 public:
  struct Command {
    std::string text;
    Nanos first_byte_at;
    Nanos end_at;  // the carriage return
  };
  void attach(sim::SerialLine& line) override { line_ = &line; }
  void on_byte_from_chip(std::uint8_t byte) override {
    const Nanos now = sim::machine().now();
    if (partial_.empty()) partial_at_ = now;
    partial_ += static_cast<char>(byte);
    bytes += static_cast<char>(byte);
    if (byte == '\r') {
      commands.push_back({partial_, partial_at_, now});
      partial_.clear();
      if (!reply.empty()) line_->send_to_chip(reply);
    }
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.text);
    return out;
  }

  std::string reply;
  std::string bytes;
  std::vector<Command> commands;

 private:
  sim::SerialLine* line_ = nullptr;
  std::string partial_;
  Nanos partial_at_ = 0;
};

// The module's side of port 0, reduced to what the search needs: lines are recorded and
// "show rssi" answers the next scripted reading in the module's report form.
class ScriptedModule final : public sim::SerialDevice {
 public:
  void attach(sim::SerialLine& line) override { line_ = &line; }
  void on_byte_from_chip(std::uint8_t byte) override {
    partial_ += static_cast<char>(byte);
    const bool line_end = partial_.size() >= 2 && partial_.ends_with("\r\n");
    if (!line_end && partial_ != "$$$") return;
    lines.push_back(partial_);
    if (partial_ == "show rssi\r\n" && !readings.empty()) {
      char answer[64];
      std::snprintf(answer, sizeof answer, "show rssi\r\nRSSI=(%d) dBm\r\n<4.00> ", readings.front());
      readings.pop_front();
      line_->send_to_chip(answer);
    }
    partial_.clear();
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
  }

  std::deque<int> readings;
  std::vector<std::string> lines;

 private:
  sim::SerialLine* line_ = nullptr;
  std::string partial_;
};

class MotorFixture : public ::testing::Test {
 protected:
  MotorFixture() : board(scope.get()) {
    // Globals of the firmware outlive a machine: start each case from the reset state.
    UART0TxEmpty = 1;
    UART1TxEmpty = 1;
    UART3TxEmpty = 1;
    UART0Count = 0;
    UART1Count = 0;
    UART3Count = 0;
    board.attach(0, module);
    board.attach(1, motors);
    board.attach(3, console);
    SystemInit();
    PrintInit(3, 115200);
    UARTInit(0, 9600);
    if (xMutexWifly == nullptr) xMutexWifly = xSemaphoreCreateMutex();
    MotorInit(1, 115200);
    console.clear();
  }

  Nanos now() { return scope.get().now(); }
  Nanos char_time() { return board.uart(1).char_time(); }
  // Runs the machine on until every byte in flight has reached its device.
  void drain() { sim::machine().spin(20 * MOTOR_PASSES_PER_MS); }

  sim::MachineScope scope;
  sim::Board board;
  RecordingMotorBoard motors;
  ScriptedModule module;
  sim::ConsoleTerminal console;
};

// The log line of one silent window.
inline const std::string kSilentLog = "******** LOG Respuesta Motor ******** : Hemos recibido 0 chars con:  \n";

}  // namespace motor_test
