// Stack check method 2 at each switch: a task whose first frame reaches into the lowest
// 20 bytes of its stack (or below its lowest word) is caught when it first leaves the
// processor; a stack that leaves those bytes untouched is not.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "kernel_test_support.h"

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using rover::test::report_at;
using Lines = std::vector<std::string>;

struct StackCase {
  unsigned short words;
  bool overflows;
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.words << " words"; }

class StackCheck : public ::testing::TestWithParam<StackCase> {};

unsigned short g_words = 0;

TEST_P(StackCheck, FlagsAStackWhoseGuardBytesAreGone) {
  g_words = GetParam().words;
  const auto r = power_on(ends_at(5 * kMs).without_trace(), [] {
    xTaskCreate(
        [](void*) {
          for (;;) {
            report_at("small runs");
            vTaskDelay(2);
          }
        },
        task_name("Small"), g_words, nullptr, 1, nullptr);
    vTaskStartScheduler();
  });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // The first frame takes the 16 words under the top word (aligned down to 8 bytes).
  if (GetParam().overflows) {
    EXPECT_EQ(r.reports, (Lines{at(0, "small runs"), at(0, "stack-overflow Small handle-ok=1")}));
  } else {
    EXPECT_EQ(r.reports, (Lines{at(0, "small runs"), at(2 * kMs, "small runs"), at(4 * kMs, "small runs")}));
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, StackCheck,
                         ::testing::Values(StackCase{17, true},   // saved pointer at the lowest word
                                           StackCase{21, true},   // 16 bytes of fill left
                                           StackCase{22, true},   // the same after alignment
                                           StackCase{23, false},  // 24 bytes of fill left
                                           StackCase{240, false}),
                         [](const auto& param_info) { return std::to_string(param_info.param.words) + "Words"; });

}  // namespace
}  // namespace kernel_test
