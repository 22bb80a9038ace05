// The command page's body: the code stands right after the first "1>", which the page
// gives as a heading, <h1>N</h1>; a page without a code has no "1>" at all.
#pragma once

#include <string>
#include <string_view>

#include "protocol/command_code.h"

namespace protocol {

// What the firmware looks for in the answer; the digit after it is the code.
inline constexpr std::string_view kCommandMarker = "1>";

inline std::string command_page_body(int code) { return "<h1>" + std::to_string(code) + "</h1>"; }

// A page the firmware finds no code in (no command is queued).
inline constexpr std::string_view kPageWithoutCode = "<p>-</p>";

}  // namespace protocol
