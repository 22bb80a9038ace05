// The trace file: one well-formed JSON object per line, in the order recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/trace/json_lines_trace.h"

namespace {

// The test records two events, lets the trace go out of scope so that the file is complete, and
// parses each line back. Comparing parsed objects leaves key order and spacing free.
TEST(JsonLinesTrace, WritesOneObjectPerRecord) {
  const std::string path = ::testing::TempDir() + "trace_" + std::to_string(getpid()) + ".jsonl";
  {
    sim::JsonLinesTrace trace(path);
    ASSERT_TRUE(trace.ok());
    trace.record(1036800, "uart", "\"port\":0,\"dir\":\"tx\",\"byte\":65");
    // Empty fields must still give a valid object, with no comma left after the event name.
    trace.record(2000000, "halt", "");
  }
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto first = nlohmann::json::parse(line);
  EXPECT_EQ(first, nlohmann::json::parse(R"({"t":1036800,"ev":"uart","port":0,"dir":"tx","byte":65})"));
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line), nlohmann::json::parse(R"({"t":2000000,"ev":"halt"})"));
  // A third read has to fail, so two records give exactly two lines.
  EXPECT_FALSE(std::getline(in, line));
  std::remove(path.c_str());
}

TEST(JsonLinesTrace, ReportsAFileItCannotOpen) {
  sim::JsonLinesTrace trace("/nonexistent-directory/trace.jsonl");
  EXPECT_FALSE(trace.ok());
}

}  // namespace
