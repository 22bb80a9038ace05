// Strict parsing of the values that reach the server in query strings and JSON:
// a robot or a form that sends something odd gets a clear "no" instead of a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rover::web {

// A decimal integer with an optional leading '-', nothing else around it, within [min, max].
std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max);

// Four dotted decimal numbers 0..255, without leading zeros or blanks.
bool is_ipv4_text(std::string_view text);

// A short name: 1 to 32 letters, digits, '_', '-' or '.'.
bool is_short_name(std::string_view text);

}  // namespace rover::web
