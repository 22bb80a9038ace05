// Sorting and filtering the robot list.
#include "robot_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace rover::web {

namespace {
// Parses the list's query parameters, then filters and orders the robots for one page.
// `parse_robot_list_query` checks each parameter and yields a query; `arrange_robot_list` moves
// the matching entries to the front and sorts them up to the page's end. Its comparison relies on
// `state_rank`, `natural_compare` and the address keys that `address_order` makes beforehand.
// Nothing here keeps state between calls.
int state_rank(std::string_view state) {
  // What needs the operator first: robots that dropped out, then the late ones.
  for (int i = 0; const char* s : {"offline", "late", "searching", "connected", "never"}) {
    if (state == s) return i;
    ++i;
  }
  // One past the last known rank; `parse_robot_list_query` uses it to recognise a state it must
  // refuse.
  return 5;
}

// The cast to unsigned char is needed because `tolower` is undefined for a negative char, such as
// a byte of a UTF-8 name.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool contains_any_case(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char a, char b) { return lower(a) == lower(b); });
  return it != text.end();
}
}  // namespace

std::array<unsigned char, 17> address_order(const std::string& key) {
  std::array<unsigned char, 17> order{};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, key.c_str(), &v4) == 1) {
    order[0] = 4;
    // `inet_pton` writes the bytes in network order, most significant first, so comparing arrays
    // compares addresses by number: 4,127,0,0,2 comes before 4,127,0,0,10.
    std::memcpy(order.data() + 1, &v4, 4);
  } else if (inet_pton(AF_INET6, key.c_str(), &v6) == 1) {
    order[0] = 6;
    std::memcpy(order.data() + 1, &v6, 16);
  } else {
    // Keys that are no address share this value, and the sort then falls back to their text.
    order[0] = 255;
  }
  return order;
}

int natural_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Digit runs are compared as text without leading zeros, the longer run being the larger
      // number, so no length of run can overflow. In "r9" and "r10" the runs have 1 and 2 digits,
      // so "r9" comes first; "r007" and "r7" compare equal.
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const char ca = lower(a[i]), cb = lower(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One text ran out first. What is left decides, not the total length, since leading zeros may
  // have made the equal parts differ in length.
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j ? -1 : 1;
  return 0;
}

// A parameter that is not given keeps its default. On the first bad value `error` is set and
// nothing is returned; otherwise `error` is left untouched.
std::optional<RobotListQuery> parse_robot_list_query(
    const std::function<std::optional<std::string>(const std::string&)>& get, std::string& error) {
  RobotListQuery q;
  auto number = [&](const char* name, std::size_t& out, std::size_t max) {
    auto v = get(name);
    if (!v) return true;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // `from_chars` stops at the first character that is no digit, so "12x" is caught by the end
    // check; an empty, signed or overflowing value is caught by `ec`.
    if (ec != std::errc{} || end != v->data() + v->size() || n > max) {
      error = std::string{"'"} + name + "' must be a whole number from 0 to " + std::to_string(max);
      return false;
    }
    out = n;
    return true;
  };
  if (!number("offset", q.offset, 10'000'000) || !number("limit", q.limit, RobotListQuery::max_limit)) return std::nullopt;
  if (auto sort = get("sort")) {
    if (*sort == "address") q.sort = RobotSort::address;
    else if (*sort == "name") q.sort = RobotSort::name;
    else if (*sort == "state") q.sort = RobotSort::state;
    else if (*sort == "last_heard") q.sort = RobotSort::last_heard;
    else {
      error = "'sort' is address, name, state or last_heard";
      return std::nullopt;
    }
  }
  if (auto order = get("order")) {
    if (*order != "asc" && *order != "desc") {
      error = "'order' is asc or desc";
      return std::nullopt;
    }
    q.descending = *order == "desc";
  }
  if (auto text = get("filter")) q.text = *text;
  // An empty state means no filter, whereas an empty `sort` or `order` is refused.
  if (auto state = get("state"); state && !state->empty()) {
    if (state_rank(*state) == 5) {
      error = "'state' is connected, late, offline, searching or never";
      return std::nullopt;
    }
    q.state = *state;
  }
  return q;
}

std::size_t arrange_robot_list(std::vector<RobotListEntry>& entries, const RobotListQuery& query) {
  auto matches = [&](const RobotListEntry& e) {
    if (!query.state.empty() && query.state != e.state) return false;
    return contains_any_case(e.key, query.text) || contains_any_case(e.name, query.text);
  };
  // Matches must come first before sorting, because the sort covers only the range up to `end`.
  auto end = std::stable_partition(entries.begin(), entries.end(), matches);
  auto by_address = [](const RobotListEntry& a, const RobotListEntry& b) {
    if (a.address != b.address) return a.address < b.address;
    // The last tie-break. `partial_sort` is not stable, so without it entries that compare equal
    // could change places between two pages.
    return a.key < b.key;
  };
  auto less = [&](const RobotListEntry& a, const RobotListEntry& b) {
    switch (query.sort) {
      case RobotSort::address: break;
      case RobotSort::name: {
        // Named robots first, by name; then the others by address.
        if (a.name.empty() != b.name.empty()) return !a.name.empty();
        if (int c = natural_compare(a.name, b.name); c != 0) return c < 0;
        break;
      }
      case RobotSort::state:
        if (int ra = state_rank(a.state), rb = state_rank(b.state); ra != rb) return ra < rb;
        break;
      case RobotSort::last_heard:
        if (a.last_heard_at != b.last_heard_at) return a.last_heard_at > b.last_heard_at;  // latest first
        break;
    }
    return by_address(a, b);
  };
  // Only the page must be in order: a partial sort up to its end.
  const auto page_end = entries.begin() + static_cast<std::ptrdiff_t>(
                                              std::min<std::size_t>(query.offset + query.limit,
                                                                    static_cast<std::size_t>(end - entries.begin())));
  // With 250 matches, offset 200 and limit 100, the sort stops at 250. Descending swaps the
  // arguments, which reverses the tie-breaks too and puts unnamed robots first.
  if (query.descending) {
    std::partial_sort(entries.begin(), page_end, end,
                      [&](const RobotListEntry& a, const RobotListEntry& b) { return less(b, a); });
  } else {
    std::partial_sort(entries.begin(), page_end, end, less);
  }
  return static_cast<std::size_t>(end - entries.begin());
}

}  // namespace rover::web
