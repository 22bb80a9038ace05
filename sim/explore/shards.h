// A sweep split into N equal, deterministic parts that can run on N machines: part K of N
// runs the candidates whose place in the whole sweep leaves K-1 over when divided by N (each
// run is a fork of the same unshifted run, so a candidate's outcome does not depend on the
// part it falls in), and writes its results as a file; the files of all N parts merge into
// the summary one unsharded run would have written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::explore {

// How many runs whose tick missed its instruction a summary lists (the first ones).
constexpr std::size_t kMissesShown = 8;

struct Shard {
  unsigned index = 1;  // K, from 1
  unsigned count = 1;  // N
  bool contains(std::size_t candidate) const { return candidate % count == index - 1; }
  bool whole() const { return count == 1; }
};

// "K/N" with 1 <= K <= N; nullopt for anything else.
std::optional<Shard> parse_shard(std::string_view text);

// The summaries the parts of one scenario's sweep wrote (in any order), merged: counts
// added, landings united, hangs, stops, divergences and misses in the sweep's order.
// Throws std::runtime_error when the parts disagree on the unshifted run.
nlohmann::json merge_summaries(const std::vector<nlohmann::json>& parts);

// A part's results file: what it was run with, which part it is, and each scenario's result.
struct ShardResults {
  nlohmann::json settings;  // the image's checksum and the options that shape the sweep
  std::string image_path;   // for the replay commands
  Shard shard;
  std::vector<nlohmann::json> scenarios;
};

void write_shard_results(const std::filesystem::path& path, const ShardResults& results);
// Throws std::runtime_error naming the file and what is wrong with it.
ShardResults read_shard_results(const std::filesystem::path& path);

// The results of every part merged into one unsharded sweep's, by scenario. Throws
// std::runtime_error when a part is missing or given twice, or the parts were run with
// other settings or another image.
std::vector<nlohmann::json> merge_shard_results(const std::vector<ShardResults>& parts);

}  // namespace sim::explore
