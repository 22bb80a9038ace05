// The host device header: register objects are constant-initialised at their addresses,
// refuse the wrong direction at compile time, and reach the models through the bus.
#include <gtest/gtest.h>

#include <type_traits>

#include "LPC17xx.h"
#include "sim/chip/board.h"

namespace {

// The test uses a const reference, so a register passes only if its conversion operator works on a
// const object; a write-only type must offer no such conversion.
template <typename Reg>
constexpr bool kReadable = std::is_convertible_v<const Reg&, std::uint32_t> ||
                           std::is_convertible_v<const Reg&, std::uint8_t>;
// A 32-bit source serves for byte-wide registers too, since implicit narrowing does not make an
// assignment ill-formed.
template <typename Reg>
constexpr bool kWritable = std::is_assignable_v<const Reg&, std::uint32_t>;

using RBR = decltype(LPC_UART0->RBR);
using THR = decltype(LPC_UART0->THR);
using LSR = decltype(LPC_UART0->LSR);
using IIR = decltype(LPC_UART0->IIR);
using FCR = decltype(LPC_UART0->FCR);
using LCR = decltype(LPC_UART0->LCR);
using FEED = decltype(LPC_SC->PLL0FEED);
using FIOCLR = decltype(LPC_GPIO0->FIOCLR);
static_assert(kReadable<RBR> && !kWritable<RBR>);
static_assert(kReadable<LSR> && !kWritable<LSR>);
static_assert(kReadable<IIR> && !kWritable<IIR>);
// THR shares its address with RBR, so only the type keeps a mistaken read of THR from taking a
// received byte.
static_assert(!kReadable<THR> && kWritable<THR>);
static_assert(!kReadable<FCR> && kWritable<FCR>);
static_assert(!kReadable<FEED> && kWritable<FEED>);
static_assert(!kReadable<FIOCLR> && kWritable<FIOCLR>);
static_assert(kReadable<LCR> && kWritable<LCR>);

// Addresses are constants: the objects need no start-up code and no initialisation order.
static_assert(LPC_UART0->RBR.address() == 0x4000C000 && LPC_UART0->THR.address() == 0x4000C000 &&
              LPC_UART0->DLL.address() == 0x4000C000);
// DLM and IER share an offset as well; the divisor latch bit in LCR selects which one an access
// reaches.
static_assert(LPC_UART0->DLM.address() == 0x4000C004 && LPC_UART0->IER.address() == 0x4000C004);
static_assert(LPC_UART1->IIR.address() == 0x40010008 && LPC_UART1->FCR.address() == 0x40010008);
static_assert(LPC_UART3->LCR.address() == 0x4009C00C && LPC_UART3->LSR.address() == 0x4009C014);
static_assert(LPC_SC->PCONP.address() == 0x400FC0C4 && LPC_SC->PCLKSEL1.address() == 0x400FC1AC);
static_assert(LPC_PINCON->PINSEL4.address() == 0x4002C010);
static_assert(LPC_GPIO0->FIOSET.address() == 0x2009C018);
static_assert(UART0_IRQn == 5 && UART1_IRQn == 6 && UART3_IRQn == 8 && CANActivity_IRQn == 34);
static_assert(__NVIC_PRIO_BITS == 5);
// constinit makes the build fail if this pointer ever needs run-time initialisation.
constinit const auto* kConsoleBlock = LPC_UART3;

TEST(Lpc17xxHeader, NvicFunctionsGoThroughTheSystemControlSpace) {
  // The scope comes first because the board is built on its machine and must be destroyed before
  // it.
  sim::MachineScope scope;
  sim::Board board{scope.get()};
  EXPECT_FALSE(scope.get().irq_enabled(UART3_IRQn));
  NVIC_EnableIRQ(UART3_IRQn);
  EXPECT_TRUE(scope.get().irq_enabled(UART3_IRQn));
  NVIC_DisableIRQ(UART3_IRQn);
  EXPECT_FALSE(scope.get().irq_enabled(UART3_IRQn));
  NVIC_SetPriority(UART1_IRQn, 3);
  // Five priority bits sit at the top of the byte, so 3 is stored as 3 << 3 = 24.
  EXPECT_EQ(scope.get().priority(sim::kFirstIrqException + UART1_IRQn), 3 << 3);
  // System exceptions have negative IRQ numbers and keep their priorities outside the IPR bytes.
  // SysTick and PendSV share one word, so distinct values show that the second write preserves the
  // first: 31 << 3 = 248, 30 << 3 = 240.
  NVIC_SetPriority(SysTick_IRQn, 31);
  NVIC_SetPriority(PendSV_IRQn, 30);
  EXPECT_EQ(scope.get().priority(sim::kExceptionSysTick), 248);
  EXPECT_EQ(scope.get().priority(sim::kExceptionPendSV), 240);
}

TEST(Lpc17xxHeader, ACompoundAssignmentIsOneReadAndOneWrite) {
  sim::MachineScope scope;
  sim::Board board{scope.get()};
  const std::size_t before = board.clock_power().writes().size();
  // Bit 4 is already set in 0x042887DE, so only bit 25, UART3's power, is new and the result is
  // 0x062887DE.
  LPC_SC->PCONP |= 0x02000010;
  ASSERT_EQ(board.clock_power().writes().size(), before + 1);
  EXPECT_EQ(board.clock_power().writes().back().value, 0x042887DEu | 0x02000000u);
  // An access to UART3 without power ends the run, so this read also proves that the write took
  // effect.
  EXPECT_EQ(kConsoleBlock->LCR, 0) << "UART3 is readable once powered";
  EXPECT_EQ(SystemCoreClock, 100'000'000u);
}

}  // namespace
