// Comparing one exploration run's line traffic with the unshifted run's: where two byte
// streams first differ, and whether they differ only in the order of whole lines (two
// tasks' texts interleaved another way) or in what the lines say. Also the hex form the
// streams travel in between the processes, and a printable form for the report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::explore {

std::string hex(std::string_view bytes);
std::string unhex(std::string_view text);
// Printable bytes as they are, \r \n and the rest escaped.
std::string escaped(std::string_view bytes);
// The complete lines (ended by \r or \n; empty ones left out): the unfinished last one is not.
std::vector<std::string> lines_of(std::string_view bytes);

enum class DivergenceKind { Order, Content };
// Each line of either stream's first lines is found among the other's first lines, a few
// lines of slack left at the end, where a run was cut off: Order; otherwise Content.
DivergenceKind divergence_kind(std::string_view a, std::string_view b);
std::string_view kind_name(DivergenceKind kind);

// The first byte at which the two streams differ where both have bytes; nullopt when one is
// a prefix of the other (runs cut off at another byte are not divergent).
std::optional<std::size_t> first_difference(std::string_view a, std::string_view b);

}  // namespace sim::explore
