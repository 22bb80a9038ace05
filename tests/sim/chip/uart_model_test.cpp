// The UART model seen through the host device header, as a driver sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LPC17xx.h"
#include "recording.h"
#include "sim/chip/board.h"

namespace {

using sim_test::RecordingPeer;
using sim_test::RecordingTrace;

constexpr std::uint32_t kIirNone = 0x01, kIirRls = 0x06, kIirRda = 0x04, kIirCti = 0x0C, kIirThre = 0x02;
constexpr std::uint8_t kLsrRdr = 0x01, kLsrOe = 0x02, kLsrFe = 0x08, kLsrThre = 0x20, kLsrTemt = 0x40,
                       kLsrRxfe = 0x80;

class UartModel : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemInit();  // 100 MHz core, 25 MHz peripheral clocks
    LPC_PINCON->PINSEL0 = 0x50;  // TXD0 on P0.2, RXD0 on P0.3
    board.attach(0, peer);
    scope.get().set_trace(&trace);
  }
  void open(std::uint32_t divisor, std::uint32_t ier) {
    LPC_UART0->LCR = 0x83;
    LPC_UART0->DLM = divisor / 256;
    LPC_UART0->DLL = divisor % 256;
    LPC_UART0->LCR = 0x03;
    LPC_UART0->FCR = 0x07;
    LPC_UART0->IER = ier;
    // Enabling THRE with the transmitter empty raised it: identified and so cleared here.
    if ((ier & 0x02) != 0) {
      EXPECT_EQ(LPC_UART0->IIR & 0x0F, kIirThre);
    }
  }
  std::uint32_t iir() { return LPC_UART0->IIR & 0x0F; }
  void run_for(sim::Nanos d) { scope.get().run_until(scope.get().now() + d); }
  void run_until_line_idle() { scope.get().run_until(peer.line->idle_at()); }

  sim::MachineScope scope;
  sim::Board board{scope.get()};
  RecordingPeer peer;
  RecordingTrace trace;
};

TEST_F(UartModel, DivisorLatchSwitchesTheSharedOffsets) {
  LPC_UART0->IER = 0x05;
  LPC_UART0->LCR = 0x83;
  LPC_UART0->DLL = 162;
  LPC_UART0->DLM = 2;
  EXPECT_EQ(LPC_UART0->DLL, 162);
  EXPECT_EQ(LPC_UART0->DLM, 2);
  LPC_UART0->LCR = 0x03;
  EXPECT_EQ(LPC_UART0->IER, 0x05u);
  EXPECT_EQ(board.uart(0).divisor(), 2u * 256 + 162);
}

struct RateCase {
  std::uint32_t pclksel0;  // UART0's field is bits 7:6
  std::uint32_t divisor;
  sim::Nanos char_time;  // one 10-bit frame
};

using UartModelDeath = UartModel;

// PINSEL routes the pins: a port whose TXD (RXD) pin has another function sends (receives)
// nothing, though its transmitter still paces THRE; UART3's RXD and TXD may sit on
// P0.0/P0.1, P0.25/P0.26 or P4.28/P4.29.
struct RoutingCase {
  const char* name;
  int port;
  int pinsel;  // register index
  std::uint32_t value;
  bool sends, receives;
};

class UartRouting : public UartModel, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(UartRouting, OnlyPinsSelectedForTheUartCarryItsLine) {
  const RoutingCase c = GetParam();
  LPC_PINCON->PINSEL0 = 0;
  if (c.port == 3) LPC_SC->PCONP = LPC_SC->PCONP | (1u << 25);
  RecordingPeer device;
  board.attach(c.port, device);
  switch (c.pinsel) {
    case 0: LPC_PINCON->PINSEL0 = c.value; break;
    case 1: LPC_PINCON->PINSEL1 = c.value; break;
    case 9: LPC_PINCON->PINSEL9 = c.value; break;
    default: FAIL() << "no such row";
  }
  auto* uart = c.port == 0 ? LPC_UART0 : LPC_UART3;
  uart->LCR = 0x83;
  uart->DLL = 13;
  uart->DLM = 0;
  uart->LCR = 0x03;
  uart->FCR = 0x07;
  uart->IER = 0x00;
  uart->THR = 'o';
  EXPECT_FALSE(uart->LSR & kLsrTemt);
  device.line->send_to_chip("i");
  run_for(3 * 83'200);
  EXPECT_EQ(device.received.size(), c.sends ? 1u : 0u);
  EXPECT_TRUE(uart->LSR & kLsrTemt) << "the transmitter ran either way";
  EXPECT_EQ(board.uart(c.port).rx_fifo_level(), c.receives ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Pins, UartRouting,
                         ::testing::Values(RoutingCase{"uart0_both", 0, 0, 0x50, true, true},
                                           RoutingCase{"uart0_none", 0, 0, 0, false, false},
                                           RoutingCase{"uart0_tx_only", 0, 0, 0x10, true, false},
                                           RoutingCase{"uart0_rx_only", 0, 0, 0x40, false, true},
                                           RoutingCase{"uart0_pins_as_uart3", 0, 0, 0xA0, false, false},
                                           RoutingCase{"uart3_p0_0_and_1", 3, 0, 0x0A, true, true},
                                           RoutingCase{"uart3_p0_25_and_26", 3, 1, 0x3C0000, true, true},
                                           RoutingCase{"uart3_p4_28_and_29", 3, 9, 0x0F000000, true, true},
                                           RoutingCase{"uart3_gpio", 3, 0, 0, false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class UartRate : public UartModel, public ::testing::WithParamInterface<RateCase> {};

TEST_P(UartRate, EachByteTakesTheFrameTimeTheDivisorAndClockGive) {
  const RateCase c = GetParam();
  LPC_SC->PCLKSEL0 = c.pclksel0;
  open(c.divisor, 0x07);
  const sim::Nanos t0 = scope.get().now();
  LPC_UART0->THR = 'A';
  run_for(c.char_time - 1);
  EXPECT_TRUE(peer.received.empty());
  run_for(1);
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0].first, t0 + c.char_time);
  EXPECT_EQ(peer.received[0].second, 'A');
  ASSERT_FALSE(trace.records.empty());
  EXPECT_EQ(trace.records.back().t, t0 + c.char_time);
  EXPECT_EQ(trace.records.back().ev, "uart");
  EXPECT_EQ(trace.records.back().fields, "\"port\":0,\"dir\":\"tx\",\"byte\":65");
}

INSTANTIATE_TEST_SUITE_P(Divisors, UartRate,
                         ::testing::Values(RateCase{0, 162, 1'036'800},        // 9645 baud for 9600
                                           RateCase{0, 13, 83'200},            // 120192 baud for 115200
                                           RateCase{0, 14, 89'600},            // a rounded divisor is slower
                                           RateCase{1u << 6, 651, 1'041'600},  // pclk = cclk
                                           RateCase{3u << 6, 162, 2'073'600})); // pclk = cclk / 8

// UM10360: one character time minus the stop bit after THR empties, when the holding FIFO
// has not held two bytes since the last THRE event (9 of the 10 bits of 8N1).
TEST_F(UartModel, TransmitEmptyComesACharacterTimeLessTheStopBitAfterTheWriteAndReadingIirClearsIt) {
  open(13, 0x02);
  EXPECT_EQ(iir(), kIirNone);
  LPC_UART0->THR = 'x';
  EXPECT_EQ(iir(), kIirNone);
  EXPECT_TRUE(LPC_UART0->LSR & kLsrThre);  // the byte went on to the shift register
  EXPECT_FALSE(LPC_UART0->LSR & kLsrTemt);
  run_for(74'879);
  EXPECT_EQ(iir(), kIirNone);
  run_for(1);
  EXPECT_EQ(LPC_UART0->IIR, 0xC0u | kIirThre);
  EXPECT_EQ(iir(), kIirNone);
  EXPECT_FALSE(LPC_UART0->LSR & kLsrTemt) << "the stop bit is still on the line";
  run_for(83'200 - 74'880);
  EXPECT_TRUE(LPC_UART0->LSR & kLsrTemt);
}

// The two other ways THR empties at once raise THRE at once: the interrupt enabled while
// THR is empty, and a transmit FIFO reset with bytes queued.
TEST_F(UartModel, EnablingThreWithTheHoldingRegisterEmptyOrResettingAFullTxFifoRaisesThre) {
  open(13, 0x00);
  EXPECT_EQ(iir(), kIirNone);
  LPC_UART0->IER = 0x02;
  EXPECT_EQ(iir(), kIirThre);
  EXPECT_EQ(iir(), kIirNone);
  LPC_UART0->IER = 0x02;  // no new enabling: nothing
  EXPECT_EQ(iir(), kIirNone);
  LPC_UART0->THR = '1';
  LPC_UART0->THR = '2';
  LPC_UART0->THR = '3';
  EXPECT_EQ(iir(), kIirNone);
  LPC_UART0->FCR = 0x05;  // transmit FIFO reset
  EXPECT_EQ(iir(), kIirThre);
  run_for(3 * 83'200);
  ASSERT_EQ(peer.received.size(), 1u) << "the byte in the shift register still goes out";
  EXPECT_EQ(peer.received[0].second, '1');
  LPC_UART0->IER = 0x00;
  LPC_UART0->THR = '4';
  run_for(83'200);
  LPC_UART0->IER = 0x02;  // enabled with the line idle and THR empty
  EXPECT_EQ(iir(), kIirThre);
}

TEST_F(UartModel, BytesWrittenBackToBackGoOutBackToBackWithOneTransmitEmptyAtTheEnd) {
  open(13, 0x02);
  const sim::Nanos t0 = scope.get().now();
  LPC_UART0->THR = '1';
  LPC_UART0->THR = '2';
  LPC_UART0->THR = '3';
  EXPECT_FALSE(LPC_UART0->LSR & kLsrThre);
  run_for(2 * 83'200);
  // The holding FIFO held two bytes, so THRE is raised as soon as it empties.
  EXPECT_EQ(iir(), kIirThre);
  run_for(83'200);
  ASSERT_EQ(peer.received.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(peer.received[i].first, t0 + (i + 1) * 83'200);
    EXPECT_EQ(peer.received[i].second, '1' + i);
  }
}

TEST_F(UartModel, ClosedReceptionHoldsSixteenBytesThenOverruns) {
  open(13, 0x06);
  peer.line->send_to_chip("abcdefghijklmnopq");  // 17 bytes
  run_until_line_idle();
  EXPECT_EQ(iir(), kIirRls) << "the overrun raises the line-status interrupt, reception closed or not";
  EXPECT_EQ(board.uart(0).rx_fifo_level(), 16u);
  const std::uint8_t lsr = LPC_UART0->LSR;
  EXPECT_EQ(lsr & (kLsrRdr | kLsrOe), kLsrRdr | kLsrOe);
  EXPECT_EQ(LPC_UART0->LSR & kLsrOe, 0) << "reading LSR clears OE";
  EXPECT_EQ(iir(), kIirNone) << "no receive-data interrupt while IER_RBR is off";
  std::string got;
  while (LPC_UART0->LSR & kLsrRdr) got.push_back(static_cast<char>(LPC_UART0->RBR));
  EXPECT_EQ(got, "abcdefghijklmnop");
}

// Bytes that sat through a closed window longer than the time-out: the chip reports the
// time-out (0x0C) when reception reopens, at trigger level 1 too; a read of RBR is FIFO
// activity and restarts the count, so the next byte reports RDA.
TEST_F(UartModel, HeldBytesRaiseTheTimeOutWhenReceptionReopens) {
  open(13, 0x06);
  peer.line->send_to_chip("hi");
  run_until_line_idle();
  run_for(10 * 83'200);
  EXPECT_EQ(iir(), kIirNone);
  LPC_UART0->IER = 0x07;
  EXPECT_EQ(iir(), kIirCti);
  EXPECT_EQ(LPC_UART0->RBR, 'h');
  EXPECT_EQ(iir(), kIirRda);
  EXPECT_EQ(LPC_UART0->RBR, 'i');
  EXPECT_EQ(iir(), kIirNone);
}

// Bytes that reopen reception before their time-out report RDA.
TEST_F(UartModel, HeldBytesBeforeTheTimeOutRaiseReceiveData) {
  open(13, 0x06);
  peer.line->send_to_chip("hi");
  run_until_line_idle();
  run_for(2 * 83'200);
  LPC_UART0->IER = 0x07;
  EXPECT_EQ(iir(), kIirRda);
}

TEST_F(UartModel, IdentificationComesInPriorityOrderOneAtATime) {
  open(13, 0x07);
  peer.line->inject_framing_error();
  peer.line->send_to_chip("xy");
  LPC_UART0->THR = 'z';
  run_until_line_idle();
  run_for(83'200);
  EXPECT_EQ(iir(), kIirRls);
  const std::uint8_t lsr = LPC_UART0->LSR;
  EXPECT_EQ(lsr & (kLsrFe | kLsrRdr | kLsrRxfe), kLsrFe | kLsrRdr | kLsrRxfe);
  EXPECT_EQ(LPC_UART0->LSR & kLsrFe, 0) << "reading LSR clears FE";
  EXPECT_EQ(iir(), kIirRda);
  EXPECT_EQ(LPC_UART0->RBR, 'x');
  EXPECT_EQ(LPC_UART0->LSR & (kLsrFe | kLsrRxfe), 0) << "the good byte is now at the top";
  EXPECT_EQ(iir(), kIirRda);
  EXPECT_EQ(LPC_UART0->RBR, 'y');
  EXPECT_EQ(iir(), kIirThre);
  EXPECT_EQ(iir(), kIirNone);
}

TEST_F(UartModel, CharacterTimeOutBelowTheTriggerLevelUntilRbrIsRead) {
  open(13, 0x01);
  LPC_UART0->FCR = 0x47;  // trigger at 4 bytes
  peer.line->send_to_chip("q");
  run_until_line_idle();
  EXPECT_EQ(iir(), kIirNone);
  run_for(4 * 83'200);
  EXPECT_EQ(iir(), kIirCti);
  EXPECT_EQ(LPC_UART0->RBR, 'q');
  EXPECT_EQ(iir(), kIirNone);
}

TEST_F(UartModel, OpeningAPortTracesItsRate) {
  open(13, 0x06);
  ASSERT_EQ(trace.records.size(), 1u);
  EXPECT_EQ(trace.records[0].ev, "uart_config");
  EXPECT_EQ(trace.records[0].fields, "\"port\":0,\"divisor\":13,\"baud\":120192.31");
}

TEST_F(UartModel, BytesToTheChipAreTracedBackToBackAtTheirFrameEnds) {
  open(13, 0x06);
  trace.records.clear();  // the port's opening
  const sim::Nanos t0 = scope.get().now();
  peer.line->send_to_chip("ok");
  EXPECT_EQ(peer.line->idle_at(), t0 + 2 * 83'200);
  run_until_line_idle();
  ASSERT_EQ(trace.records.size(), 2u);
  EXPECT_EQ(trace.records[0].t, t0 + 83'200);
  EXPECT_EQ(trace.records[0].fields, "\"port\":0,\"dir\":\"rx\",\"byte\":111");
  EXPECT_EQ(trace.records[1].t, t0 + 2 * 83'200);
  EXPECT_EQ(trace.records[1].fields, "\"port\":0,\"dir\":\"rx\",\"byte\":107");
}

// The exploration's device shift: what a device sends to an idle line starts that much
// later; bytes queued behind a busy line keep following back to back.
TEST_F(UartModel, ADeviceLatencyDelaysWhatReachesAnIdleLine) {
  open(13, 0x06);
  board.uart(0).set_device_latency(1'000);
  trace.records.clear();
  const sim::Nanos t0 = scope.get().now();
  peer.line->send_to_chip("o");
  peer.line->send_to_chip("k");  // the line is busy now: it follows the first at once
  run_until_line_idle();
  ASSERT_EQ(trace.records.size(), 2u);
  EXPECT_EQ(trace.records[0].t, t0 + 1'000 + 83'200);
  EXPECT_EQ(trace.records[1].t, t0 + 1'000 + 2 * 83'200);
  board.uart(0).set_device_latency(0);
  const sim::Nanos t1 = scope.get().now();
  peer.line->send_to_chip("!");
  run_until_line_idle();
  EXPECT_EQ(trace.records.back().t, t1 + 83'200);
}

// The hang watchdog asks whether a transmit-empty interrupt can still come.
TEST_F(UartModel, ATransmitEmptyIsComingWhileAByteIsOutOrItsIdentificationWaits) {
  open(13, 0x02);
  EXPECT_FALSE(board.uart(0).transmit_empty_coming());
  LPC_UART0->THR = 'x';
  EXPECT_TRUE(board.uart(0).transmit_empty_coming());
  run_for(83'200);
  EXPECT_TRUE(board.uart(0).transmit_empty_coming());  // identified, not yet read
  EXPECT_EQ(iir(), kIirThre);
  EXPECT_FALSE(board.uart(0).transmit_empty_coming());
  LPC_UART0->IER = 0x00;
  LPC_UART0->THR = 'y';
  EXPECT_FALSE(board.uart(0).transmit_empty_coming());  // its interrupt is off
}

// A handler that only reads IIR leaves the time-out asserted: the NVIC takes it again on
// every return. The host's handlers take no time, so the run stops, naming the storm.
void OnlyIdentify() { (void)static_cast<std::uint32_t>(LPC_UART0->IIR); }

TEST_F(UartModelDeath, ATimeOutHandlerThatLeavesTheFifoFullIsAStorm) {
  auto storm = [this] {
    scope.get().set_handler(sim::kFirstIrqException + UART0_IRQn, &OnlyIdentify);
    NVIC_EnableIRQ(UART0_IRQn);
    open(13, 0x04);
    peer.line->send_to_chip("late");
    run_until_line_idle();
    run_for(10 * 83'200);
    LPC_UART0->IER = 0x05;
  };
  EXPECT_EXIT(storm(), ::testing::ExitedWithCode(4), "interrupt 5 entered .* storm");
}

TEST_F(UartModel, ReceiveInterruptReachesTheNvicAsALevel) {
  open(13, 0x07);
  peer.line->send_to_chip("k");
  run_until_line_idle();
  EXPECT_TRUE(scope.get().is_pending(sim::kFirstIrqException + UART0_IRQn));
  EXPECT_TRUE(scope.get().irq_line(UART0_IRQn));
  (void)static_cast<std::uint8_t>(LPC_UART0->RBR);
  EXPECT_FALSE(scope.get().irq_line(UART0_IRQn));
  EXPECT_TRUE(scope.get().is_pending(sim::kFirstIrqException + UART0_IRQn)) << "the NVIC's latch holds";
}

std::vector<std::string> LineErrors(const RecordingTrace& trace) {
  std::vector<std::string> out;
  for (const auto& r : trace.records)
    if (r.ev == "line_error") out.push_back(r.fields);
  return out;
}

// DL 10, DIVADDVAL 5, MULVAL 14 at 25 MHz: 115131.58 baud, each 10-bit frame 86,857 ns.
TEST_F(UartModel, TheFractionalDividerSetsTheFrameTimeAndIsTraced) {
  LPC_UART0->FDR = 0xE5;
  open(10, 0x00);
  EXPECT_NEAR(board.uart(0).baud(), 115131.58, 0.01);
  EXPECT_EQ(board.uart(0).char_time(), 86'857u);
  ASSERT_FALSE(trace.records.empty());
  EXPECT_EQ(trace.records.back().fields, "\"port\":0,\"divisor\":10,\"baud\":115131.58,\"divaddval\":5,\"mulval\":14");
  const sim::Nanos t0 = scope.get().now();
  LPC_UART0->THR = 'A';
  run_for(86'857);
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0].first, t0 + 86'857);
}

// 8 % slower than the chip's 120192 baud, the device's stop sample of a 0x00 falls into the
// next frame's start bit: a framing error, and the byte is not handed over. The next
// frame's start bit was then already low at the receiver's first look: that frame is lost.
TEST_F(UartModel, ADeviceReceiverOffTheRateGetsFramingErrorsAndTheyAreTraced) {
  sim_test::RatedPeer device(111'000);
  board.attach(0, device);
  open(13, 0x02);
  trace.records.clear();
  LPC_UART0->THR = 0x00;
  LPC_UART0->THR = 0x00;
  run_for(3 * 83'200);
  EXPECT_TRUE(device.received.empty());
  EXPECT_EQ(LineErrors(trace), (std::vector<std::string>{
                                   "\"port\":0,\"dir\":\"tx\",\"error\":\"framing\",\"baud\":111000",
                                   "\"port\":0,\"dir\":\"tx\",\"error\":\"lost\",\"baud\":111000",
                               }));
  // The line itself carried both bytes.
  std::size_t on_line = 0;
  for (const auto& r : trace.records) on_line += r.ev == "uart" ? 1u : 0u;
  EXPECT_EQ(on_line, 2u);
}

// 7 % slower, the stop sample of a lone byte lies past its frame: the byte reaches the
// device at that sample, once the line is seen to stay idle, not at the frame's end.
TEST_F(UartModel, ALateStopSampleIsTakenWhenTheLineStaysIdle) {
  sim_test::RatedPeer device(112'000);
  board.attach(0, device);
  open(13, 0x02);
  trace.records.clear();
  const sim::Nanos t0 = scope.get().now();
  LPC_UART0->THR = 0xFF;
  run_for(83'200);
  EXPECT_TRUE(device.received.empty());
  run_for(10'000);
  ASSERT_EQ(device.received.size(), 1u);
  EXPECT_EQ(device.received[0].second, 0xFF);
  EXPECT_GT(device.received[0].first, t0 + 83'200);
  // 9.5 to 9.5625 of the device's bits after the start
  EXPECT_LE(device.received[0].first, t0 + static_cast<sim::Nanos>(9.5625 * 1e9 / 112'000) + 1);
  EXPECT_TRUE(LineErrors(trace).empty());
}

// A device at the rate it is set to, one frame at a time and back to back, at the chip's
// 120192 baud for a device set to 115200.
TEST_F(UartModel, ADeviceAtItsOwnRateTakesEveryByteTheChipSends) {
  sim_test::RatedPeer device(115'200);
  board.attach(0, device);
  open(13, 0x02);
  std::string sent;
  for (int chunk = 0; chunk < 16; ++chunk) {
    for (int i = 0; i < 16; ++i) {
      const auto b = static_cast<std::uint8_t>(chunk * 16 + i);
      LPC_UART0->THR = b;
      sent.push_back(static_cast<char>(b));
    }
    run_for(16 * 83'200);
  }
  std::string received;
  for (const auto& [t, b] : device.received) received.push_back(static_cast<char>(b));
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(LineErrors(trace).empty());
}

TEST_F(UartModelDeath, AnUnpoweredUartRefusesAccess) {
  EXPECT_EXIT(LPC_UART3->LCR = 0x83, ::testing::ExitedWithCode(3), "UART3.*not powered");
}

TEST_F(UartModelDeath, UnmodelledRegistersAndValuesStopTheRun) {
  EXPECT_EXIT((void)static_cast<std::uint8_t>(LPC_UART1->MSR), ::testing::ExitedWithCode(3), "UART1");
  // The fractional divider's constraints as UM10360 gives them.
  EXPECT_EXIT(LPC_UART0->FDR = 0x22, ::testing::ExitedWithCode(3), "DIVADDVAL not below MULVAL");
  EXPECT_EXIT(LPC_UART0->FDR = 0x05, ::testing::ExitedWithCode(3), "MULVAL 0");
  EXPECT_EXIT(
      {
        LPC_UART0->FDR = 0x21;
        open(2, 0x00);
      },
      ::testing::ExitedWithCode(3), "DLL below 3 with the fractional divider active");
  EXPECT_EXIT(
      {
        open(13, 0x00);
        LPC_UART0->THR = 'x';
        LPC_UART0->FDR = 0x21;
      },
      ::testing::ExitedWithCode(3), "FDR changed while the line carries data");
  EXPECT_EXIT(LPC_UART0->LCR = 0x43, ::testing::ExitedWithCode(3), "break");
  EXPECT_EXIT((void)static_cast<std::uint8_t>(LPC_UART2->LSR), ::testing::ExitedWithCode(3), "unmapped");
}

}  // namespace
