// The motor controller board on port 1: reads "<motor><direction><speed>\r" lines,
// optionally answers each command, and drives the world: motor 1 is traction, motor 2
// steering. A line it cannot read is traced and ignored, as the board would drop it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/chip/serial_device.h"
#include "sim/world/world.h"

namespace sim {

struct MotorCommand {
  int motor = 0;
  char direction = 0;  // 'f' or 'r'
  int speed = 0;       // 0..9
};

// The board's reading of one line without its carriage return; empty when malformed.
std::optional<MotorCommand> parse_motor_command(std::string_view line);

// An answer text as given on a command line: \r, \n, \t, \\ and \xHH stand for their
// bytes. Empty, with the reason in *error, when an escape is not one of these.
std::optional<std::string> decode_reply_text(std::string_view text, std::string* error);

class MotorBoard final : public SerialDevice {
 public:
  // The rate the board's serial port is set to.
  static constexpr std::uint32_t kBaud = 115200;

  // world may be null: the board then only parses, traces and answers.
  MotorBoard(Machine& m, World* world);
  // Text sent back for every command read; empty (the default) keeps the board silent.
  void set_reply(std::string reply) { reply_ = std::move(reply); }

  void attach(SerialLine& line) override { line_ = &line; }
  void on_byte_from_chip(std::uint8_t byte) override;
  std::uint32_t receive_baud() const override { return kBaud; }

  int commands_read() const { return commands_read_; }
  int commands_rejected() const { return commands_rejected_; }

 private:
  static constexpr std::size_t kMaxLine = 32;

  void on_line();
  void reject(const char* why);

  Machine& m_;
  World* world_;
  SerialLine* line_ = nullptr;
  std::string reply_;
  std::string pending_;
  bool overlong_ = false;
  int commands_read_ = 0;
  int commands_rejected_ = 0;
};

}  // namespace sim
