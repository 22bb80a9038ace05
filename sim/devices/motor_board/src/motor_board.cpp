// The motor board model. Commands take effect when their carriage return arrives, which
// is when the board has the whole line; the answer, if any, starts at that moment.
#include "sim/motor_board/motor_board.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace sim {
namespace {

// The line as a JSON string body: printable ASCII as is, the rest as \u escapes.
std::string json_text(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    }
  }
  return out;
}

bool digits(std::string_view s) {
  // Three digits at most keep to_int() far from overflow.
  if (s.empty() || s.size() > 3) return false;
  for (const char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Needs a character that passed isxdigit: 'B' is lowered to 'b' and gives 11.
int hex_digit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

int to_int(std::string_view s) {
  int v = 0;
  for (const char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// Splits the line into digits, letters and the rest. "2r3" gives motor 2, 'r', speed 3; "1f5x"
// fails because the rest must be all digits, and "1f10" because the speed exceeds 9.
std::optional<MotorCommand> parse_motor_command(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  const std::string_view motor = line.substr(0, i);
  const std::size_t letters = i;
  while (i < line.size() && std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
  const std::string_view direction = line.substr(letters, i - letters);
  const std::string_view speed = line.substr(i);
  if (!digits(motor) || direction.size() != 1 || !digits(speed)) return std::nullopt;
  MotorCommand c{to_int(motor), direction[0], to_int(speed)};
  if ((c.motor != 1 && c.motor != 2) || (c.direction != 'f' && c.direction != 'r') || c.speed > 9)
    return std::nullopt;
  return c;
}

std::optional<std::string> decode_reply_text(std::string_view text, std::string* error) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash at the very end yields a zero byte, which matches no escape and so ends in the
    // error branch.
    const char e = i + 1 < text.size() ? text[++i] : '\0';
    if (e == 'r') {
      out += '\r';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == '\\') {
      out += '\\';
    } else if (e == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // \x41 gives 4 * 16 + 1 = 65, the letter A; the two digits are then stepped over.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      if (error != nullptr)
        *error = "unknown escape at character " + std::to_string(i) + " (use \\r, \\n, \\t, \\\\ or \\xHH)";
      return std::nullopt;
    }
  }
  return out;
}

MotorBoard::MotorBoard(Machine& m, World* world) : m_(m), world_(world) {}

void MotorBoard::on_byte_from_chip(std::uint8_t byte) {
  if (byte != '\r') {
    // Bytes beyond the 32nd are dropped but remembered in overlong_, so a long line is refused
    // whole and its beginning is never taken for a command.
    if (pending_.size() < kMaxLine)
      pending_ += static_cast<char>(byte);
    else
      overlong_ = true;
    return;
  }
  // Must run before the two resets, since it and reject() still read pending_ and overlong_.
  on_line();
  pending_.clear();
  overlong_ = false;
}

void MotorBoard::reject(const char* why) {
  ++commands_rejected_;
  // The line may hold arbitrary bytes and is escaped; why is inserted as is, so it must need no
  // escaping.
  if (m_.tracing()) m_.trace("motor_bad", "\"line\":\"" + json_text(pending_) + "\",\"why\":\"" + why + "\"");
}

// A rejected line returns early: it moves nothing and gets no answer.
void MotorBoard::on_line() {
  if (overlong_) return reject("too long");
  const auto command = parse_motor_command(pending_);
  if (!command) return reject("not <motor><f|r><speed>");
  ++commands_read_;
  if (m_.tracing()) {
    char fields[64];
    std::snprintf(fields, sizeof fields, "\"motor\":%d,\"dir\":\"%c\",\"speed\":%d", command->motor,
                  command->direction, command->speed);
    m_.trace("motor", fields);
  }
  if (world_ != nullptr) {
    if (command->motor == 1) {
      // Direction and speed stay separate: "1r4" calls set_traction(-1, 4).
      world_->set_traction(command->direction == 'f' ? 1 : -1, command->speed);
    } else {
      // Speed 0 centres the steering in either direction. Other speeds choose only the side, so
      // "2f1" and "2f9" steer alike.
      const Steer s = command->speed == 0 ? Steer::Straight : (command->direction == 'f' ? Steer::Right : Steer::Left);
      world_->set_steer(s);
    }
  }
  if (!reply_.empty() && line_ != nullptr) line_->send_to_chip(reply_);
}

}  // namespace sim
