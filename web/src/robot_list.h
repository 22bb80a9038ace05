// The fleet's robot list as the operator pages through it: filtered by text and state,
// sorted in the order a person expects (addresses by their numbers, so 127.0.0.2 comes
// before 127.0.0.10; names with their numbers as numbers), a page at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rover::web {

enum class RobotSort { address, name, state, last_heard };

struct RobotListQuery {
  static constexpr std::size_t max_limit = 1000;
  std::size_t offset = 0;
  std::size_t limit = 100;
  RobotSort sort = RobotSort::address;
  bool descending = false;
  std::string text;   // part of the address or the name, any case; empty: all
  std::string state;  // "connected", "late", "offline", "searching", "never"; empty: all
};

// From the query parameters (`get` answers a parameter's value, if given); or why not.
std::optional<RobotListQuery> parse_robot_list_query(
    const std::function<std::optional<std::string>(const std::string&)>& get, std::string& error);

// One robot as the list sorts and filters it.
struct RobotListEntry {
  std::string_view key;  // views into the robot's own strings, valid while the list is made
  std::string_view name;
  const char* state = "never";
  std::int64_t last_heard_at = 0;
  std::array<unsigned char, 17> address{};  // family, then the bytes: the address's own order
};

// A sort key for an address: IPv4 before IPv6, each by its bytes; anything else after.
std::array<unsigned char, 17> address_order(const std::string& key);
// Text with its digit runs compared as numbers, letters regardless of case.
int natural_compare(std::string_view a, std::string_view b);

// Filters `entries` in place and sorts them as far as the query's page reaches (the rest
// of the matches stay unsorted after it); returns how many matched (they come first).
std::size_t arrange_robot_list(std::vector<RobotListEntry>& entries, const RobotListQuery& query);

}  // namespace rover::web
