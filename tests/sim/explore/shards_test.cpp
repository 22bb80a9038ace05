// A sweep's parts: which part runs which candidate, and the merge of the parts' summaries
// and result files into the one sweep's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "shards.h"

namespace {

using namespace sim::explore;
using json = nlohmann::json;

// Each refused text breaks one rule: a missing half, an index of zero or above the count, a count
// of zero, a sign, a leading space or something after the count. The index is one-based, so 3/7
// reads as index 3 of 7.
TEST(SweepShard, TextIsReadAndEveryCandidateFallsInExactlyOnePart) {
  for (const char* bad : {"", "1", "/4", "1/", "0/4", "5/4", "1/0", "a/4", "1/4x", "-1/4", "1/4/2", " 1/4"})
    EXPECT_FALSE(parse_shard(bad)) << bad;
  const auto s = parse_shard("3/7");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, 3u);
  EXPECT_EQ(s->count, 7u);
  // 1000 does not divide by 7, so seven parts must come out as six of 143 candidates and one of
  // 142. That is the case where the sizes may really differ by one.
  for (unsigned n : {1u, 2u, 4u, 7u}) {
    std::vector<std::size_t> sizes(n);
    for (std::size_t c = 0; c < 1000; ++c) {
      // The loop counts owners instead of stopping at the first, so a candidate that two parts
      // claim fails just as one that no part claims.
      unsigned owners = 0;
      for (unsigned k = 1; k <= n; ++k)
        if (Shard{k, n}.contains(c)) {
          ++owners;
          ++sizes[k - 1];
        }
      EXPECT_EQ(owners, 1u) << "candidate " << c << " of " << n << " parts";
    }
    // Equal parts: sizes differ by at most one.
    const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
    EXPECT_LE(*hi - *lo, 1u) << n << " parts";
  }
}

// Builds one part's summary. The baseline is the same in each call, because the merge refuses
// parts whose baselines differ; a test that wants that refusal changes the baseline afterwards.
json summary(std::size_t runs, std::size_t aimed, std::size_t exact, json landings, json hangs, json misses,
             json divergences = json::array(), json stops = json::array()) {
  return {{"runs", runs},           {"not_started", 0},   {"aimed", aimed},   {"landed_exactly", exact},
          {"misses", misses},       {"landing_pcs", landings}, {"baseline", {{"outcome", "ok"}, {"t", 5}}},
          {"hangs", hangs},         {"stops", stops},     {"divergences", divergences}, {"end", 99}};
}

// Makes list entries that carry their candidate's index, the key the merged lists are ordered by.
// For {0, 4} the shifts are tick@1:0 and tick@1:4.
json indexed(std::initializer_list<std::size_t> indices) {
  json a = json::array();
  for (std::size_t i : indices) a.push_back({{"index", i}, {"shift", "tick@1:" + std::to_string(i)}});
  return a;
}

// Keeps the list's own order and does not sort, so comparing the result checks the order of the
// merge as well as its contents.
std::vector<std::size_t> indices_of(const json& list) {
  std::vector<std::size_t> v;
  for (const auto& e : list) v.push_back(e["index"]);
  return v;
}

// The indices in p1 are multiples of four and those in p2 lie one above, as two parts of an
// interleaved sweep would have them. No index belongs to both parts.
TEST(SweepMerge, CountsAddLandingsUniteAndListsKeepTheSweepsOrder) {
  const auto p1 = summary(5, 4, 3, {10, 20}, indexed({0, 4}), indexed({0, 4, 8, 12, 16, 20, 24, 28}),
                          indexed({8}), indexed({12}));
  // Landing 20 is in both parts and must appear once after the merge. The misses come to 8 + 3 =
  // 11, of which the merged list keeps the first eight by index, so 20, 24 and 28 drop out.
  const auto p2 = summary(4, 4, 2, {20, 30}, indexed({1}), indexed({1, 5, 9}), indexed({5, 9}));
  // The parts go in back to front, so the right order can come only from the indices and not from
  // the order of the arguments.
  const auto merged = merge_summaries({p2, p1});
  EXPECT_EQ(merged["runs"], 9);
  EXPECT_EQ(merged["aimed"], 8);
  EXPECT_EQ(merged["landed_exactly"], 5);
  EXPECT_EQ(merged["landing_pcs"], json({10, 20, 30}));
  EXPECT_EQ(indices_of(merged["hangs"]), (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_EQ(indices_of(merged["divergences"]), (std::vector<std::size_t>{5, 8, 9}));
  EXPECT_EQ(indices_of(merged["stops"]), (std::vector<std::size_t>{12}));
  // As one sweep would list them: its first kMissesShown misses.
  EXPECT_EQ(indices_of(merged["misses"]), (std::vector<std::size_t>{0, 1, 4, 5, 8, 9, 12, 16}));
  // Only the baseline's time differs, 6 against 5, and that alone must stop the merge.
  auto other = p2;
  other["baseline"]["t"] = 6;
  EXPECT_THROW(merge_summaries({p1, other}), std::runtime_error);
}

TEST(SweepMerge, FilesOfAnIncompleteOrMixedSplitAreRefused) {
  const json scenario{{"name", "code-1"},
                      {"description", "d"},
                      {"window", {{"start", 1}, {"end", 2}, {"executed", 3}, {"only", false}, {"early", 0}}},
                      {"summary", summary(1, 1, 1, {10}, json::array(), json::array())},
                      {"wall", 1.5}};
  const json settings{{"image_fnv1a", 7}, {"seed", 1}};
  // Makes part k of n with the one shared scenario. A null s stands for the common settings, so a
  // case names settings only when they are to differ.
  const auto part = [&](unsigned k, unsigned n, json s = json()) {
    return ShardResults{s.is_null() ? settings : s, "image.elf", Shard{k, n}, {scenario}};
  };
  struct Case {
    const char* what;
    std::vector<ShardResults> parts;
    const char* message;  // empty: merges
  };
  // Everything but the end of the window agrees with the first part, so the refusal can only come
  // from comparing windows.
  auto other_window = part(2, 2);
  other_window.scenarios[0]["window"]["end"] = 3;
  const Case cases[] = {
      {"both parts", {part(2, 2), part(1, 2)}, ""},
      {"a part missing", {part(1, 3), part(3, 3)}, "missing part 2/3"},
      {"a part twice", {part(1, 2), part(1, 2)}, "part 1/2 given twice"},
      {"two splits", {part(1, 2), part(2, 3)}, "different splits"},
      {"another image", {part(1, 2), part(2, 2, {{"image_fnv1a", 8}, {"seed", 1}})}, "other settings or another image"},
      {"another window", {part(1, 2), other_window}, "other windows"},
  };
  for (const auto& c : cases) {
    if (*c.message == '\0') {
      const auto merged = merge_shard_results(c.parts);
      ASSERT_EQ(merged.size(), 1u) << c.what;
      // The runs add up, 1 + 1 = 2, and so do the wall times, 1.5 + 1.5 = 3.0, even for parts that
      // ran side by side.
      EXPECT_EQ(merged[0]["summary"]["runs"], 2) << c.what;
      EXPECT_DOUBLE_EQ(merged[0]["wall"].get<double>(), 3.0) << c.what;
      continue;
    }
    try {
      merge_shard_results(c.parts);
      // Reached only when the merge did not throw. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << c.what << ": merged";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Written and read back, a part is the same.
  const auto path = std::filesystem::path(::testing::TempDir()) / ("part_" + std::to_string(getpid()) + ".json");
  write_shard_results(path, part(2, 2));
  const auto back = read_shard_results(path);
  EXPECT_EQ(back.shard.index, 2u);
  EXPECT_EQ(back.shard.count, 2u);
  EXPECT_EQ(back.settings, settings);
  EXPECT_EQ(back.image_path, "image.elf");
  ASSERT_EQ(back.scenarios.size(), 1u);
  EXPECT_EQ(back.scenarios[0], scenario);
  std::filesystem::remove(path);
  // The file has just been removed: reading a missing part must throw and not pass for a part
  // without scenarios.
  EXPECT_THROW(read_shard_results(path), std::runtime_error);
}

}  // namespace
