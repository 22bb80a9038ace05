/*
 * Keeps and forwards bytes printed by the chip, and types text back once a line is attached.
 */
#include "sim/console/console_terminal.h"

namespace sim {

void ConsoleTerminal::on_byte_from_chip(std::uint8_t byte) {
  if (keep_) received_.push_back(static_cast<char>(byte));
  if (sink_) sink_(byte);
}

void ConsoleTerminal::type(std::string_view text) {
  if (line_ != nullptr) line_->send_to_chip(text);
}

}  // namespace sim
