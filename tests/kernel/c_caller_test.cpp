// A C caller of the kernel: c_caller.c, compiled as C, creates its tasks, queue and mutex
// through the V6.1.1 interface and links with the kernel's objects by their C names.
#include <gtest/gtest.h>

#include <vector>

#include "c_caller.h"
#include "kernel_test_support.h"

extern "C" void c_caller_report(const char* text) { rover::test::report_at("%s", text); }

namespace kernel_test {
namespace {

using rover::test::ends_at;
using rover::test::power_on;
using Lines = std::vector<std::string>;

TEST(CCaller, CreatesTasksAndPassesCodesThroughAQueue) {
  const auto r = power_on(ends_at(20 * kMs).without_trace(), [] { c_caller_start(); });
  ASSERT_TRUE(r.reached_end_time()) << r.describe();
  // The receiver, above the sender, takes each code as it is sent; 10 ticks after the last
  // one its wait runs out.
  EXPECT_EQ(r.reports, (Lines{at(0, "created"), at(0, "got 1"), at(0, "sent"), at(2 * kMs, "got 2"),
                              at(2 * kMs, "sent"), at(4 * kMs, "got 3"), at(4 * kMs, "sent"),
                              at(14 * kMs, "timed out")}));
}

}  // namespace
}  // namespace kernel_test
