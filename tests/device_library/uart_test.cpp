// The serial port driver against the chip model: configuration, refusal of other ports,
// transmission paced by the transmit-empty interrupt, reception into the linear buffer,
// line errors and the receive window's open and closed states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "LPC17xx.h"
#include "recording.h"
#include "sim/chip/board.h"
#include "sim/chip/system_control_space.h"
#include "sim/core/vectors.h"
#include "type.h"
#include "uart.h"

namespace {

using sim_test::RecordingPeer;

// The driver's globals as the start-up code leaves them.
void ResetDriverState() {
  for (auto* buffer : {UART0Buffer, UART1Buffer, UART3Buffer}) std::memset(const_cast<uint8_t*>(buffer), 0, BUFSIZE);
  for (auto* count : {&UART0Count, &UART1Count, &UART3Count}) *count = 0;
  for (auto* status : {&UART0Status, &UART1Status, &UART3Status}) *status = 0;
  for (auto* flag : {&UART0TxEmpty, &UART1TxEmpty, &UART3TxEmpty}) *flag = 1;
}

class UartDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    SystemInit();
    for (int port : {0, 1, 3}) board.attach(port, peers[port]);
  }
  sim::Machine& m() { return scope.get(); }
  void run_until_idle(int port) { m().run_until(peers[port].line->idle_at()); }
  static std::string Stored(const volatile uint8_t* buffer, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(const_cast<const uint8_t*>(buffer)), n);
  }

  sim::MachineScope scope;
  sim::Board board{scope.get()};
  RecordingPeer peers[4];
};

struct DivisorCase {
  uint32_t port;
  uint32_t baud;
  bool clock_field_at_1;  // pclk = cclk instead of cclk / 4
  uint32_t dlm, dll;
  uint32_t divaddval, mulval;
  double baud_made;  // the line's rate, within 0.5 % of the one asked for
};

class UartDivisor : public UartDriver, public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(UartDivisor, InitProgramsADivisorWithinHalfAPercentFrameFifosAndInterrupt) {
  const DivisorCase c = GetParam();
  if (c.clock_field_at_1) {
    if (c.port == 0) LPC_SC->PCLKSEL0 = 1u << 6;
    if (c.port == 1) LPC_SC->PCLKSEL0 = 1u << 8;
    if (c.port == 3) LPC_SC->PCLKSEL1 = 1u << 18;
  }
  EXPECT_EQ(UARTInit(c.port, c.baud), static_cast<uint32_t>(TRUE));
  sim::Uart& uart = board.uart(static_cast<int>(c.port));
  EXPECT_EQ(uart.divisor(), c.dlm * 256 + c.dll);
  EXPECT_EQ(uart.divaddval(), c.divaddval);
  EXPECT_EQ(uart.mulval(), c.mulval);
  EXPECT_NEAR(uart.baud(), c.baud_made, 0.05);
  EXPECT_LE(std::abs(uart.baud() - c.baud) / c.baud, 0.005);
  EXPECT_EQ(uart.lcr(), 0x03);
  EXPECT_EQ(uart.ier(), 7u);
  EXPECT_TRUE(m().irq_enabled(uart.port() == 0 ? UART0_IRQn : uart.port() == 1 ? UART1_IRQn : UART3_IRQn));
}

INSTANTIATE_TEST_SUITE_P(Ports, UartDivisor,
                         ::testing::Values(DivisorCase{0, 9600, false, 0, 162, 0, 1, 9645.06},
                                           DivisorCase{1, 115200, false, 0, 10, 5, 14, 115131.58},
                                           DivisorCase{3, 115200, false, 0, 10, 5, 14, 115131.58},
                                           DivisorCase{0, 9600, true, 2, 139, 0, 1, 9600.61},
                                           DivisorCase{1, 115200, true, 0, 54, 0, 1, 115740.74},
                                           DivisorCase{3, 9600, true, 2, 139, 0, 1, 9600.61}));

TEST_F(UartDriver, PinsAndPowerOfEachPort) {
  LPC_PINCON->PINSEL0 = 0xFFFFFFFF;
  LPC_PINCON->PINSEL4 = 0;
  const std::size_t sc_writes = board.clock_power().writes().size();
  UARTInit(0, 9600);
  UARTInit(1, 115200);
  EXPECT_EQ(board.clock_power().writes().size(), sc_writes) << "ports 0 and 1 leave PCONP alone";
  EXPECT_EQ(LPC_PINCON->PINSEL0, 0xFFFFFF5Fu);
  EXPECT_EQ(LPC_PINCON->PINSEL4, 0x0000000Au);
  UARTInit(3, 115200);
  EXPECT_EQ(LPC_PINCON->PINSEL0, 0xFFFFFF5Au);
  EXPECT_EQ(LPC_SC->PCONP, 0x042887DEu | 0x02000000u);
  ASSERT_EQ(board.clock_power().writes().size(), sc_writes + 1);
  EXPECT_EQ(board.clock_power().writes().back().reg, "PCONP");
}

TEST_F(UartDriver, UnsupportedPortsAreRefusedWithNoRegisterWritten) {
  for (uint32_t port : {2u, 4u}) {
    const std::size_t sc_writes = board.clock_power().writes().size();
    const uint32_t pinsel[5] = {LPC_PINCON->PINSEL0, LPC_PINCON->PINSEL1, LPC_PINCON->PINSEL2, LPC_PINCON->PINSEL3,
                                LPC_PINCON->PINSEL4};
    const sim::Nanos t = m().now();
    EXPECT_EQ(UARTInit(port, port == 2 ? 9600 : 115200), static_cast<uint32_t>(FALSE));
    EXPECT_EQ(board.clock_power().writes().size(), sc_writes);
    const uint32_t after[5] = {LPC_PINCON->PINSEL0, LPC_PINCON->PINSEL1, LPC_PINCON->PINSEL2, LPC_PINCON->PINSEL3,
                               LPC_PINCON->PINSEL4};
    EXPECT_EQ(0, std::memcmp(pinsel, after, sizeof pinsel));
    for (int p : {0, 1, 3}) {
      EXPECT_EQ(board.uart(p).divisor(), 1u) << "port " << p;
      EXPECT_EQ(board.uart(p).lcr(), 0) << "port " << p;
    }
    for (int irq = 0; irq < sim::kIrqCount; ++irq) EXPECT_FALSE(m().irq_enabled(irq));
    EXPECT_EQ(m().now(), t);
  }
}

TEST_F(UartDriver, SendWritesEachByteAfterTheTransmitEmptyOfThePreviousOne) {
  UARTInit(0, 9600);
  constexpr sim::Nanos kChar = 1'036'800;
  const sim::Nanos t0 = m().now();
  uint8_t text[3] = {'a', 0, 'c'};
  UARTSend(0, text, 3);
  // The first byte goes at once; each later one as soon as the previous byte's interrupt
  // has set the flag (9 of its 10 bits in), so the frames follow back to back.
  EXPECT_EQ(m().now(), t0 + 2 * kChar - kChar / 10);
  m().run_until(t0 + 3 * kChar);
  ASSERT_EQ(peers[0].received.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(peers[0].received[i].first, t0 + (i + 1) * kChar);
    EXPECT_EQ(peers[0].received[i].second, text[i]);
  }
  EXPECT_EQ(UART0TxEmpty, 1);
}

struct DeviceRateCase {
  uint32_t port;
  uint32_t baud;         // as the firmware opens the port
  uint32_t device_baud;  // as the device on the line is set
  double clock_error;    // the device's crystal off its rate, in percent
};

class UartDeviceRate : public UartDriver, public ::testing::WithParamInterface<DeviceRateCase> {};

// The robot's ports as main opens them, with the receivers of the module (9600), the motor
// board and the console (115200) on the lines, their crystals off by up to 2 %: every byte
// value, sent back to back as the driver sends, arrives as sent, and every byte value the
// device sends back to back reaches the driver's buffer. With 115200 as DL 13 alone (4.3 %
// fast) a device 1 % slow lost most of them.
TEST_P(UartDeviceRate, EveryByteValueCrossesTheLineBothWays) {
  const DeviceRateCase c = GetParam();
  sim_test::RatedPeer device(c.device_baud);
  sim_test::RecordingTrace trace;
  m().set_trace(&trace);
  const int port = static_cast<int>(c.port);
  board.attach(port, device);
  board.uart(port).set_device_clock_error(c.clock_error);
  UARTInit(c.port, c.baud);
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  UARTSend(c.port, all, 256);
  m().run_until(m().now() + 2 * board.uart(port).char_time());
  std::string received;
  for (const auto& [t, b] : device.received) received.push_back(static_cast<char>(b));
  const std::string sent(reinterpret_cast<const char*>(all), 256);
  // Back the other way, 16 at a time so that the 320-byte buffer holds them all.
  volatile uint32_t& count = c.port == 0 ? UART0Count : c.port == 1 ? UART1Count : UART3Count;
  const volatile uint8_t* buffer = c.port == 0 ? UART0Buffer : c.port == 1 ? UART1Buffer : UART3Buffer;
  count = 0;
  device.line->send_to_chip(sent);
  m().run_until(device.line->idle_at() + 10 * board.uart(port).char_time());
  const std::string stored = Stored(buffer, count);
  m().set_trace(nullptr);
  std::size_t line_errors = 0;
  for (const auto& r : trace.records) line_errors += r.ev == "line_error" ? 1u : 0u;
  EXPECT_EQ(received, sent);
  EXPECT_EQ(stored, sent);
  EXPECT_EQ(line_errors, 0u);
  std::printf("port %u, device %+.1f %%: %zu of 256 bytes to the device, %zu of 256 from it, %zu line errors\n",
              c.port, c.clock_error, received.size(), stored.size(), line_errors);
}

INSTANTIATE_TEST_SUITE_P(RobotPorts, UartDeviceRate,
                         ::testing::Values(DeviceRateCase{0, 9600, 9600, 0}, DeviceRateCase{0, 9600, 9600, -1},
                                           DeviceRateCase{0, 9600, 9600, 1}, DeviceRateCase{0, 9600, 9600, -2},
                                           DeviceRateCase{0, 9600, 9600, 2}, DeviceRateCase{1, 115200, 115200, 0},
                                           DeviceRateCase{1, 115200, 115200, -1}, DeviceRateCase{1, 115200, 115200, 1},
                                           DeviceRateCase{1, 115200, 115200, -2}, DeviceRateCase{1, 115200, 115200, 2},
                                           DeviceRateCase{3, 115200, 115200, 0}, DeviceRateCase{3, 115200, 115200, -1},
                                           DeviceRateCase{3, 115200, 115200, 1}, DeviceRateCase{3, 115200, 115200, -2},
                                           DeviceRateCase{3, 115200, 115200, 2}),
                         [](const auto& param_info) {
                           const double e = param_info.param.clock_error;
                           return "port" + std::to_string(param_info.param.port) + (e < 0 ? "_minus" : "_plus") +
                                  std::to_string(static_cast<int>(std::abs(e))) + "pct";
                         });

TEST_F(UartDriver, SendOfNothingOrToAnotherPortReturnsAtOnce) {
  UARTInit(1, 115200);
  const sim::Nanos t0 = m().now();
  uint8_t bytes[5] = {'a', 'b', 'c', 'd', 'e'};
  UARTSend(1, bytes, 0);
  UARTSend(2, bytes, 5);
  UARTSend(7, bytes, 5);
  EXPECT_EQ(m().now(), t0);
  m().run_until(t0 + 10'000'000);
  EXPECT_TRUE(peers[1].received.empty());
}

TEST_F(UartDriver, ReceptionWrapsAt320AndOverwritesFromIndexZero) {
  UARTInit(1, 115200);
  std::string bytes;
  for (int i = 0; i < 321; ++i) bytes.push_back(static_cast<char>('A' + i % 26));
  peers[1].line->send_to_chip(bytes.substr(0, 320));
  run_until_idle(1);
  EXPECT_EQ(UART1Count, 0u);
  EXPECT_EQ(Stored(UART1Buffer, 320), bytes.substr(0, 320));
  peers[1].line->send_to_chip("#");
  run_until_idle(1);
  EXPECT_EQ(UART1Count, 1u);
  EXPECT_EQ(UART1Buffer[0], '#');
  EXPECT_EQ(Stored(UART1Buffer + 1, 319), bytes.substr(1, 319));
}

TEST_F(UartDriver, AFramingErrorIsKeptInTheStatusAndItsByteDropped) {
  UARTInit(0, 9600);
  peers[0].line->inject_framing_error();
  peers[0].line->send_to_chip("XY");
  run_until_idle(0);
  EXPECT_EQ(UART0Status & LSR_FE, static_cast<uint32_t>(LSR_FE));
  EXPECT_EQ(UART0Status & ~0xFFu, 0u);
  EXPECT_EQ(UART0Count, 1u);
  EXPECT_EQ(UART0Buffer[0], 'Y');
}

TEST_F(UartDriver, AnOverrunWhileClosedDropsOneHeldByteAndTheRestFollowOnReopening) {
  UARTInit(0, 9600);
  LPC_UART0->IER = 6;  // a receive window closes
  peers[0].line->send_to_chip("abcdefghijklmnopq");
  run_until_idle(0);
  EXPECT_EQ(UART0Count, 0u);
  EXPECT_EQ(UART0Status & LSR_OE, static_cast<uint32_t>(LSR_OE));
  UART0Count = 0;
  LPC_UART0->IER = 7;  // the next window opens
  EXPECT_EQ(UART0Count, 15u);
  EXPECT_EQ(Stored(UART0Buffer, 15), "bcdefghijklmnop");
}

// The chip reports the time-out for bytes that sat through a closed window: the handler's
// time-out branch must drain the FIFO, or its line stays asserted and the interrupt is
// taken again on every return (the storm stops a host run with status 4).
TEST_F(UartDriver, BytesThatSatThroughAClosedWindowAreDrainedByTheTimeOutBranch) {
  auto check = [this](uint32_t port, auto* uart, volatile uint32_t& count, volatile uint32_t& status,
                      const volatile uint8_t* buffer, IRQn_Type irq) {
    UARTInit(port, port == 0 ? 9600 : 115200);
    uart->IER = 6;
    peers[port].line->send_to_chip("sat");
    run_until_idle(static_cast<int>(port));
    m().run_until(m().now() + 10 * board.uart(static_cast<int>(port)).char_time());
    count = 0;
    uart->IER = 7;
    EXPECT_EQ(count, 3u) << "port " << port;
    EXPECT_EQ(Stored(buffer, 3), "sat") << "port " << port;
    EXPECT_EQ(status & 0x100u, 0x100u) << "port " << port << ": it came as a time-out";
    EXPECT_FALSE(m().irq_line(irq)) << "port " << port;
  };
  check(0, LPC_UART0, UART0Count, UART0Status, UART0Buffer, UART0_IRQn);
  check(1, LPC_UART1, UART1Count, UART1Status, UART1Buffer, UART1_IRQn);
  check(3, LPC_UART3, UART3Count, UART3Status, UART3Buffer, UART3_IRQn);
}

TEST_F(UartDriver, BytesHeldWhileClosedAreStoredFromIndexZeroAfterReopening) {
  UARTInit(1, 115200);
  LPC_UART1->IER = 6;
  peers[1].line->send_to_chip("late");
  run_until_idle(1);
  m().run_until(m().now() + 1'000'000);
  EXPECT_EQ(UART1Count, 0u);
  UART1Count = 0;
  LPC_UART1->IER = 7;
  EXPECT_EQ(UART1Count, 4u);
  EXPECT_EQ(Stored(UART1Buffer, 4), "late");
}

TEST_F(UartDriver, ATimeOutAfterALineErrorAddsBit8AndTheNextErrorReplacesTheWord) {
  UARTInit(0, 9600);
  peers[0].line->inject_framing_error();
  peers[0].line->send_to_chip("X");
  run_until_idle(0);
  const uint32_t first = UART0Status;
  ASSERT_EQ(first & LSR_FE, static_cast<uint32_t>(LSR_FE));
  // A character time-out needs a byte below the trigger level.
  LPC_UART0->FCR = 0x47;
  UART0Count = 0;
  peers[0].line->send_to_chip("t");
  run_until_idle(0);
  m().run_until(m().now() + 5 * 1'036'800);
  EXPECT_EQ(UART0Status, first | 0x100);
  EXPECT_EQ(UART0Count, 1u) << "the time-out branch takes the byte";
  EXPECT_EQ(UART0Buffer[0], 't');
  LPC_UART0->FCR = 0x07;
  peers[0].line->inject_framing_error();
  peers[0].line->send_to_chip("Z");
  run_until_idle(0);
  EXPECT_EQ(UART0Status & 0x100u, 0u);
  EXPECT_EQ(UART0Status & LSR_FE, static_cast<uint32_t>(LSR_FE));
}

// A scripted port for the one case the chip model never produces on its own: a
// transmit-empty interrupt that finds LSR_THRE clear.
class ScriptedUart0 final : public sim::Peripheral {
 public:
  explicit ScriptedUart0(sim::Machine& m) : m_(m) {}
  std::string_view name() const override { return "scripted UART0"; }
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    if (offset == 0x08) {
      const std::uint32_t iir = thre_ ? 0x02 : 0x01;
      thre_ = false;
      return iir;
    }
    if (offset == 0x14) return lsr_;
    m_.unmodelled("scripted UART0", "read", offset);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    if (offset != 0x00) m_.unmodelled("scripted UART0", "write", offset);
    writes.emplace_back(m_.now(), static_cast<std::uint8_t>(value));
    if (writes.size() == 1) {
      m_.schedule_in(1'000'000, &ScriptedUart0::interrupt, this, 0x00);  // LSR_THRE clear
      m_.schedule_in(2'000'000, &ScriptedUart0::interrupt, this, 0x60);  // then set
    }
  }
  std::vector<std::pair<sim::Nanos, std::uint8_t>> writes;

 private:
  static void interrupt(void* self, std::uint64_t lsr) {
    auto& u = *static_cast<ScriptedUart0*>(self);
    u.lsr_ = static_cast<std::uint32_t>(lsr);
    u.thre_ = true;
    u.m_.set_pending(sim::kFirstIrqException + UART0_IRQn);
  }
  sim::Machine& m_;
  std::uint32_t lsr_ = 0x60;
  bool thre_ = false;
};

TEST(UartDriverScripted, ATransmitEmptyInterruptWithThreClearKeepsTheSenderWaiting) {
  ResetDriverState();
  sim::MachineScope scope;
  sim::SystemControlSpace scs(scope.get());
  ScriptedUart0 uart(scope.get());
  scope.get().map(sim::SystemControlSpace::kBase, sim::SystemControlSpace::kSize, scs);
  scope.get().map(0x4000C000, 0x4000, uart);
  sim::install_vector_table(scope.get());
  NVIC_EnableIRQ(UART0_IRQn);
  uint8_t two[2] = {'1', '2'};
  UARTSend(0, two, 2);
  ASSERT_EQ(uart.writes.size(), 2u);
  EXPECT_EQ(uart.writes[0].first, 0u);
  EXPECT_GE(uart.writes[1].first, 2'000'000u) << "the first interrupt found THRE clear";
  EXPECT_EQ(uart.writes[1].first, 2'000'000u) << "noticed at the interrupt that set the flag";
}

}  // namespace
