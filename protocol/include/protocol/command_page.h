// The command page's body: the code stands right after the first "1>", which the page
// gives as a heading, <h1>N</h1>; a page without a code has no "1>" at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/command_code.h"
#include "protocol/firmware_paths.h"

namespace protocol {

// The heading's tag ends in the marker (command_code.h): <h1>N</h1>.
inline std::string command_page_body(int code) { return "<h1>" + std::to_string(code) + "</h1>"; }
static_assert(std::string_view("<h1>").ends_with(kCommandMarker));

// A page the firmware finds no code in (no command is queued).
inline constexpr std::string_view kPageWithoutCode = "<p>-</p>";

// The whole page the web application answers a fetch with: the code's body (none: the page
// without a code) in the page's frame. What the module's window captures after the headers.
inline std::string command_page(std::optional<int> code) {
  return "<html><body>" + (code ? command_page_body(*code) : std::string(kPageWithoutCode)) + "</body></html>\n";
}

// The web application's answer to a report: the answer the firmware waits for, and a line end.
inline constexpr std::string_view kReportAnswerLine = "OK\n";
static_assert(kReportAnswerLine.starts_with(kReportAnswer));

}  // namespace protocol
