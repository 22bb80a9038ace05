/*
 * Splits a sweep's bookkeeping over parts and joins it again. Each part's results go out through
 * write_shard_results and come back through read_shard_results; merge_shard_results then checks
 * that the parts form one complete split and merges them scenario by scenario, leaving the counts
 * and lists to merge_summaries. Parts that do not fit together raise an exception rather than give
 * a partial result.
 */
#include "shards.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <stdexcept>

namespace sim::explore {

using json = nlohmann::json;

std::optional<Shard> parse_shard(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The whole text must be digits: from_chars takes no leading space or plus sign, and the end
  // check refuses leftovers. "1/2/3" is cut at its first slash, and "2/3" then fails as a number.
  const auto number = [](std::string_view s) -> std::optional<unsigned> {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  };
  const auto k = number(text.substr(0, slash)), n = number(text.substr(slash + 1));
  // Since K is at least 1, K > N also refuses N = 0, which would otherwise be a divisor in
  // Shard::contains.
  if (!k || !n || *k < 1 || *k > *n) return std::nullopt;
  return Shard{*k, *n};
}

namespace {

// The entries of every part's list `key`, in the sweep's order.
json in_sweep_order(const std::vector<json>& parts, const char* key) {
  json all = json::array();
  for (const auto& p : parts)
    for (const auto& e : p.at(key)) all.push_back(e);
  // Parts hold interleaved candidates: of two parts, the first may list indexes 0 and 2 and the
  // second 1 and 3, which come out as 0, 1, 2, 3 whatever order the parts were given in.
  std::stable_sort(all.begin(), all.end(),
                   [](const json& a, const json& b) { return a.at("index").get<std::size_t>() < b.at("index").get<std::size_t>(); });
  return all;
}

}  // namespace

json merge_summaries(const std::vector<json>& parts) {
  if (parts.empty()) throw std::runtime_error("no part to merge");
  // Fields not rewritten below keep the first part's value; baseline and end are checked to be
  // equal in all parts.
  json merged = parts.front();
  for (const auto& p : parts) {
    if (p.at("baseline") != merged.at("baseline") || p.at("end") != merged.at("end"))
      throw std::runtime_error("the parts' unshifted runs differ (another image, scenario or settings)");
  }
  for (const char* count : {"runs", "not_started", "aimed", "landed_exactly"}) {
    std::size_t sum = 0;
    for (const auto& p : parts) sum += p.at(count).get<std::size_t>();
    merged[count] = sum;
  }
  // A set, because several parts can land on the same instruction: it counts once, and the list
  // comes out ascending.
  std::set<std::uint32_t> landings;
  for (const auto& p : parts)
    for (const auto& pc : p.at("landing_pcs")) landings.insert(pc.get<std::uint32_t>());
  merged["landing_pcs"] = landings;
  for (const char* list : {"hangs", "stops", "divergences"}) merged[list] = in_sweep_order(parts, list);
  json misses = in_sweep_order(parts, "misses");
  // Cut only after sorting, so that the entries kept are the earliest of the whole sweep and not
  // those of the part given first.
  if (misses.size() > kMissesShown) misses.erase(misses.begin() + kMissesShown, misses.end());
  merged["misses"] = misses;
  return merged;
}

void write_shard_results(const std::filesystem::path& path, const ShardResults& results) {
  const json j{{"sim_explore_part", {results.shard.index, results.shard.count}},
               {"settings", results.settings},
               {"image", results.image_path},
               {"scenarios", results.scenarios}};
  // Written under another name in the same directory and renamed once the block has closed the
  // stream, so a reader never finds a half-written file under the final name.
  const auto temporary = path.string() + ".part";
  {
    std::ofstream out(temporary);
    out << j.dump() << '\n';
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

ShardResults read_shard_results(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path.string() + ": cannot read it");
  // Parsing without exceptions turns malformed JSON into a discarded value, so it gets the same
  // message as valid JSON that is not a part's results.
  const json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("sim_explore_part") || !j.contains("settings") ||
      !j.contains("scenarios"))
    throw std::runtime_error(path.string() + ": not the results of a part of a sweep (sim-explore --shard K/N --output FILE)");
  // A missing element or a wrong type in here throws a json exception, which is rethrown with the
  // file's path in front.
  try {
    ShardResults r;
    r.shard = Shard{j["sim_explore_part"].at(0).get<unsigned>(), j["sim_explore_part"].at(1).get<unsigned>()};
    if (r.shard.index < 1 || r.shard.index > r.shard.count) throw std::runtime_error("part number out of range");
    r.settings = j["settings"];
    r.image_path = j.value("image", std::string());
    for (const auto& s : j["scenarios"]) r.scenarios.push_back(s);
    return r;
  } catch (const json::exception& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

std::vector<json> merge_shard_results(const std::vector<ShardResults>& parts) {
  if (parts.empty()) throw std::runtime_error("no results to merge");
  // The first part sets the reference for the split, the settings and the number of scenarios; the
  // others are compared with it.
  const unsigned n = parts.front().shard.count;
  std::set<unsigned> seen;
  for (const auto& p : parts) {
    if (p.shard.count != n)
      throw std::runtime_error("parts of different splits (" + std::to_string(p.shard.count) + " and " +
                               std::to_string(n) + " parts)");
    if (!seen.insert(p.shard.index).second)
      throw std::runtime_error("part " + std::to_string(p.shard.index) + "/" + std::to_string(n) + " given twice");
    if (p.settings != parts.front().settings)
      throw std::runtime_error("part " + std::to_string(p.shard.index) + "/" + std::to_string(n) +
                               " was run with other settings or another image");
    if (p.scenarios.size() != parts.front().scenarios.size())
      throw std::runtime_error("part " + std::to_string(p.shard.index) + "/" + std::to_string(n) +
                               " holds other scenarios");
  }
  // The indexes are distinct and read_shard_results keeps them within 1 to N, so N of them means
  // all are there. With parts 1 and 3 of 3, the message names 2/3.
  if (seen.size() != n) {
    std::string missing;
    for (unsigned k = 1; k <= n; ++k)
      if (!seen.count(k)) missing += (missing.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(n);
    throw std::runtime_error("missing part " + missing);
  }
  std::vector<json> merged;
  // Scenarios are paired by position, which is why the name is compared again for every part.
  for (std::size_t s = 0; s < parts.front().scenarios.size(); ++s) {
    json result = parts.front().scenarios[s];
    const std::string name = result.at("name");
    std::vector<json> summaries;
    double wall = 0;
    for (const auto& p : parts) {
      const json& r = p.scenarios[s];
      if (r.at("name") != name) throw std::runtime_error("the parts hold other scenarios");
      // Tested before window, summary and wall are read, so a failed entry needs none of them.
      // Clearing the summaries skips the merge below, and one failed part decides the whole
      // scenario.
      if (r.value("failed", false)) {
        result = r;  // the scenario could not be explored: as the first part that says so
        summaries.clear();
        break;
      }
      if (r.at("window") != result.at("window"))
        throw std::runtime_error(name + ": the parts recorded other windows (another image or settings)");
      summaries.push_back(r.at("summary"));
      // Adds up the time spent in all parts, not the time that passed while they ran side by side.
      wall += r.at("wall").get<double>();
    }
    if (!summaries.empty()) {
      try {
        result["summary"] = merge_summaries(summaries);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(name + ": " + e.what());
      }
      result["wall"] = wall;
    }
    merged.push_back(result);
  }
  return merged;
}

}  // namespace sim::explore
