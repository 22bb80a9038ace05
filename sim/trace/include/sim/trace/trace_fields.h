// Reads one field out of a trace record's fields (a JSON object body without braces, as
// the models write it). Cheap enough for the per-byte records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

// The raw JSON text of the value of `key` at the body's top level: a number as written, a
// string with its quotes and escapes kept, an array or object whole. Empty when absent.
std::string_view trace_field_raw(std::string_view fields, std::string_view key);

// The value of `key` as a string (quotes removed, escapes left as written), if it is one.
std::optional<std::string_view> trace_field_text(std::string_view fields, std::string_view key);

// The value of `key` as a non-negative integer, if it is one.
std::optional<std::uint64_t> trace_field_unsigned(std::string_view fields, std::string_view key);

}  // namespace sim
