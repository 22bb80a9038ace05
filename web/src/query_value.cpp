// Strict value parsing for query strings and JSON bodies.
#include "query_value.h"

#include <charconv>

namespace rover::web {

std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  // Twenty characters fit the longest int64 value, a minus sign and 19 digits. A 20-digit number
  // passes here and is refused by from_chars as out of range.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::size_t digits_from = text.front() == '-' ? 1 : 0;
  if (digits_from == text.size()) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// Takes one part per turn up to the next dot; a trailing dot leaves an empty last part, which is
// refused.
bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    // The sign needs its own test: "-0" parses to 0, which is within the range.
    if (!parse_integer(part, 0, 255) || part.front() == '-') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Comparing explicit ranges keeps the result independent of the locale and refuses every byte
// outside ASCII.
bool is_short_name(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace rover::web
