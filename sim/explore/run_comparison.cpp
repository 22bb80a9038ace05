/*
 * Compares two byte streams at two levels. first_difference walks raw bytes, while divergence_kind
 * splits both streams with lines_of and asks whether the same lines turn up on both sides. hex and
 * unhex carry arbitrary bytes as text, and escaped makes them readable.
 */
#include "run_comparison.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace sim::explore {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Where char is signed, a byte such as 0xE9 is negative and would index before kDigits, so it
    // goes through unsigned char first.
    const auto c = static_cast<unsigned char>(byte);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  // Takes only the lowercase digits hex writes: "3f" gives 3 * 16 + 15 = 63. The input is not
  // checked, and an odd last digit is dropped.
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  return out;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    // A backslash is escaped too, as \x5c, so that a printed \r always means the byte and not two
    // characters of text.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02x", c);
      out += e;
    }
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      // A \r\n pair ends one line: the \n finds the line already empty.
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

DivergenceKind divergence_kind(std::string_view a, std::string_view b) {
  constexpr std::size_t kSlack = 4;
  const auto la = lines_of(a), lb = lines_of(b);
  const std::size_t m = std::min(la.size(), lb.size());
  // With four lines or fewer the loop below would compare nothing and every such pair would pass
  // as Order.
  if (m <= kSlack) return DivergenceKind::Content;
  const auto covered = [m](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    // A multiset, with each match erased, pairs repeated lines one to one. With m = 10, the first
    // 6 lines of x each need their own partner among the first 10 of y.
    std::multiset<std::string> pool(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(m));
    for (std::size_t i = 0; i + kSlack < m; ++i) {
      const auto it = pool.find(x[i]);
      if (it == pool.end()) return false;
      pool.erase(it);
    }
    return true;
  };
  return covered(la, lb) && covered(lb, la) ? DivergenceKind::Order : DivergenceKind::Content;
}

std::string_view kind_name(DivergenceKind kind) { return kind == DivergenceKind::Order ? "order" : "content"; }

std::optional<std::size_t> first_difference(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const auto [ia, ib] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  if (ia == a.begin() + static_cast<std::ptrdiff_t>(n)) return std::nullopt;
  return static_cast<std::size_t>(ia - a.begin());
}

}  // namespace sim::explore
