// The fan-out: every sink sees every record, in order, with its time and fields.
#include "sim/trace/trace_fanout.h"

#include <gtest/gtest.h>

#include "recording.h"

namespace {

// Sinks are added to a fan-out by reference and records are sent through it, so the tests can look
// at the sinks directly afterwards. Both must hold the same three records, including two with
// equal times in the order they were sent.
TEST(TraceFanout, EverySinkGetsEveryRecordInOrder) {
  sim_test::RecordingTrace first, second;
  sim::TraceFanout fanout;
  fanout.add(first);
  fanout.add(second);
  fanout.record(10, "uart", R"("port":0,"dir":"tx","byte":65)");
  fanout.record(20, "irq", R"("n":15)");
  fanout.record(20, "end", "");
  for (const auto* sink : {&first, &second}) {
    ASSERT_EQ(sink->records.size(), 3u);
    EXPECT_EQ(sink->records[0].t, 10u);
    EXPECT_EQ(sink->records[0].fields, R"("port":0,"dir":"tx","byte":65)");
    EXPECT_EQ(sink->records[1].ev, "irq");
    EXPECT_EQ(sink->records[2].t, 20u);
    EXPECT_EQ(sink->records[2].ev, "end");
  }
}

TEST(TraceFanout, ASinkAddedLaterSeesOnlyWhatCameAfter) {
  sim_test::RecordingTrace early, late;
  sim::TraceFanout fanout;
  fanout.add(early);
  fanout.record(1, "power_on", R"("seed":1)");
  // The late sink joins between the two records; nothing is replayed to it, so it holds only the
  // end record.
  fanout.add(late);
  fanout.record(2, "end", "");
  EXPECT_EQ(early.records.size(), 2u);
  ASSERT_EQ(late.records.size(), 1u);
  EXPECT_EQ(late.records[0].ev, "end");
}

}  // namespace
