// The fuzz harnesses' stand-in for serial port 0 and the console: every receive window
// of the WiFly driver gets the current reply, stored as the port's interrupt handler
// stores it (wrapping at BUFSIZE), and everything printed is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_harness {

// The module's answer to every window until the next call; `reply` must outlive it.
void set_reply(const std::uint8_t* reply, std::size_t size);
// What the firmware printed since the last clear.
std::string& console();

}  // namespace fuzz_harness
