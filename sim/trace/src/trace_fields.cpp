#include "sim/trace/trace_fields.h"

#include <charconv>

namespace sim {
namespace {

// Index just past the string starting at `i` (its closing quote included).
std::size_t string_end(std::string_view fields, std::size_t i) {
  for (std::size_t j = i + 1; j < fields.size(); ++j) {
    if (fields[j] == '\\') {
      ++j;
    } else if (fields[j] == '"') {
      return j + 1;
    }
  }
  return fields.size();
}

// Index just past the value starting at `i`: a string with escapes, an array or object
// (the world's record has them), or a bare token.
std::size_t value_end(std::string_view fields, std::size_t i) {
  if (i < fields.size() && fields[i] == '"') return string_end(fields, i);
  int depth = 0;
  std::size_t j = i;
  while (j < fields.size()) {
    const char c = fields[j];
    if (c == '"') {
      j = string_end(fields, j);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (c == ',' && depth <= 0) break;
    ++j;
  }
  return j;
}

}  // namespace

std::string_view trace_field_raw(std::string_view fields, std::string_view key) {
  // Walks the body key by key, so that a key's text inside a string value never matches.
  std::size_t i = 0;
  while (i < fields.size() && fields[i] == '"') {
    const std::size_t key_end = value_end(fields, i);
    if (key_end >= fields.size() || fields[key_end] != ':') return {};
    const std::string_view name = fields.substr(i + 1, key_end - i - 2);
    const std::size_t start = key_end + 1;
    const std::size_t end = value_end(fields, start);
    if (name == key) return fields.substr(start, end - start);
    i = end + 1;  // past the comma
  }
  return {};
}

std::optional<std::string_view> trace_field_text(std::string_view fields, std::string_view key) {
  const std::string_view raw = trace_field_raw(fields, key);
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  return raw.substr(1, raw.size() - 2);
}

std::optional<std::uint64_t> trace_field_unsigned(std::string_view fields, std::string_view key) {
  const std::string_view raw = trace_field_raw(fields, key);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (raw.empty() || ec != std::errc{} || end != raw.data() + raw.size()) return std::nullopt;
  return value;
}

}  // namespace sim
