// GPIO: outputs report their level changes to listeners and to the trace; the mask
// protects pins from writes; inputs read what the outside world drives.
#include <gtest/gtest.h>

#include <vector>

#include "LPC17xx.h"
#include "recording.h"
#include "sim/chip/board.h"

namespace {

struct Edges : sim::PinListener {
  std::vector<std::pair<sim::Nanos, bool>> seen;
  void on_pin_level(int, int, bool high) override { seen.emplace_back(sim::machine().now(), high); }
};

class GpioModel : public ::testing::Test {
 protected:
  void SetUp() override {
    scope.get().set_trace(&trace);
    board.attach_pin(0, 22, reset_line);
  }
  sim::MachineScope scope;
  sim::Board board{scope.get()};
  sim_test::RecordingTrace trace;
  Edges reset_line;
};

// P0.22 given another function in PINSEL1 (bits 13:12) is not driven by GPIO: the module's
// reset line stays where the outside holds it (high) until the pin is GPIO again.
TEST_F(GpioModel, APinTakenByAnotherFunctionDoesNotDriveTheResetLine) {
  LPC_PINCON->PINSEL1 = 1u << 12;
  LPC_GPIO0->FIODIR |= 1u << 22;
  LPC_GPIO0->FIOCLR = 1u << 22;
  EXPECT_TRUE(reset_line.seen.empty());
  EXPECT_NE(LPC_GPIO0->FIOPIN & (1u << 22), 0u);
  LPC_PINCON->PINSEL1 = 0;  // GPIO again: the latch's low reaches the pin
  ASSERT_EQ(reset_line.seen.size(), 1u);
  EXPECT_FALSE(reset_line.seen[0].second);
  LPC_PINCON->PINSEL1 = 3u << 12;  // taken again: the outside's high
  ASSERT_EQ(reset_line.seen.size(), 2u);
  EXPECT_TRUE(reset_line.seen[1].second);
}

TEST_F(GpioModel, AnOutputReportsEachEdgeOnce) {
  LPC_GPIO0->FIODIR |= 1u << 22;  // latch 0: the pin goes low as it becomes an output
  LPC_GPIO0->FIOSET = 1u << 22;
  LPC_GPIO0->FIOSET = 1u << 22;  // no change, no edge
  scope.get().run_until(scope.get().now() + 1'000'000);
  LPC_GPIO0->FIOCLR = 1u << 22;
  ASSERT_EQ(reset_line.seen.size(), 3u);
  EXPECT_FALSE(reset_line.seen[0].second);
  EXPECT_TRUE(reset_line.seen[1].second);
  EXPECT_FALSE(reset_line.seen[2].second);
  EXPECT_EQ(reset_line.seen[2].first, 1'000'000u);
  ASSERT_EQ(trace.records.size(), 3u);
  EXPECT_EQ(trace.records[1].ev, "gpio");
  EXPECT_EQ(trace.records[1].fields, "\"port\":0,\"pin\":22,\"level\":1");
  EXPECT_EQ(LPC_GPIO0->FIOPIN & (1u << 22), 0u);
}

TEST_F(GpioModel, MaskedPinsIgnoreWritesAndReadAsZero) {
  LPC_GPIO0->FIODIR = 1u << 22;
  LPC_GPIO0->FIOMASK = 1u << 22;
  LPC_GPIO0->FIOSET = 1u << 22;
  EXPECT_FALSE(board.gpio().level(0, 22));
  LPC_GPIO0->FIOMASK = 0;
  board.gpio().set_input(0, 5, false);
  EXPECT_EQ(LPC_GPIO0->FIOPIN & ((1u << 22) | (1u << 5) | (1u << 4)), 1u << 4) << "inputs read their level";
}

}  // namespace
