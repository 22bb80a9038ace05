/*
 * Fills the machine's handler table from the firmware's handler functions, which are linked by
 * name. The references are weak, so a missing handler has a null address and or_default() replaces
 * it with a loop that never returns. The system exceptions are bound one by one, the interrupts
 * from an array whose order gives their numbers.
 */
#include "sim/core/vectors.h"

#include <array>
#include <cstdint>

#include "platform_spin.h"

// Weak references: a handler the linked program lacks reads as null here.
#define ROVER_WEAK_HANDLERS(X)                                                                               \
  X(NMI_Handler) X(HardFault_Handler) X(MemManage_Handler) X(BusFault_Handler) X(UsageFault_Handler)        \
  X(DebugMon_Handler) X(vPortSVCHandler) X(xPortPendSVHandler) X(xPortSysTickHandler)                       \
  X(WDT_IRQHandler) X(TIMER0_IRQHandler) X(TIMER1_IRQHandler) X(TIMER2_IRQHandler) X(TIMER3_IRQHandler)     \
  X(UART0_IRQHandler) X(UART1_IRQHandler) X(UART2_IRQHandler) X(UART3_IRQHandler) X(PWM1_IRQHandler)        \
  X(I2C0_IRQHandler) X(I2C1_IRQHandler) X(I2C2_IRQHandler) X(SPI_IRQHandler) X(SSP0_IRQHandler)             \
  X(SSP1_IRQHandler) X(PLL0_IRQHandler) X(RTC_IRQHandler) X(EINT0_IRQHandler) X(EINT1_IRQHandler)           \
  X(EINT2_IRQHandler) X(EINT3_IRQHandler) X(ADC_IRQHandler) X(BOD_IRQHandler) X(USB_IRQHandler)             \
  X(CAN_IRQHandler) X(DMA_IRQHandler) X(I2S_IRQHandler) X(ENET_IRQHandler) X(RIT_IRQHandler)                \
  X(MCPWM_IRQHandler) X(QEI_IRQHandler) X(PLL1_IRQHandler) X(USBActivity_IRQHandler) X(CANActivity_IRQHandler)

// C linkage keeps the plain names the firmware defines; without the weak attribute, each missing
// handler would be a link error.
#define ROVER_DECLARE_WEAK(name) extern "C" void name() __attribute__((weak));
ROVER_WEAK_HANDLERS(ROVER_DECLARE_WEAK)
#undef ROVER_DECLARE_WEAK

namespace sim {
namespace {

// Where an unbound exception ends: an endless loop, as on the chip, that still lets time pass.
void default_handler() {
  machine().trace("halt", "\"where\":\"IntDefaultHandler\"");
  // Spinning through the machine lets events and more urgent exceptions still run, while those of
  // equal or lower urgency stay blocked behind this handler.
  for (;;) PlatformSpin(kSpinPassesPerMs);
}

// A null entry would make the machine stop the run as unmodelled when the exception is taken.
ExceptionHandler or_default(void (*handler)()) { return handler != nullptr ? handler : &default_handler; }

}  // namespace

void install_vector_table(Machine& m) {
  // The plain numbers here are the exception numbers of the ARM Cortex-M architecture.
  m.set_handler(2, or_default(NMI_Handler));
  m.set_handler(3, or_default(HardFault_Handler));
  m.set_handler(4, or_default(MemManage_Handler));
  m.set_handler(5, or_default(BusFault_Handler));
  m.set_handler(6, or_default(UsageFault_Handler));
  m.set_handler(kExceptionSVCall, or_default(vPortSVCHandler));
  m.set_handler(12, or_default(DebugMon_Handler));
  m.set_handler(kExceptionPendSV, or_default(xPortPendSVHandler));
  m.set_handler(kExceptionSysTick, or_default(xPortSysTickHandler));
  // Position is the interrupt number, so the order must not change: TIMER0_IRQHandler at index 1
  // is bound to kFirstIrqException + 1.
  const std::array<void (*)(), kIrqCount> irqs = {
      WDT_IRQHandler,  TIMER0_IRQHandler, TIMER1_IRQHandler, TIMER2_IRQHandler, TIMER3_IRQHandler, UART0_IRQHandler,
      UART1_IRQHandler, UART2_IRQHandler, UART3_IRQHandler, PWM1_IRQHandler,   I2C0_IRQHandler,   I2C1_IRQHandler,
      I2C2_IRQHandler, SPI_IRQHandler,    SSP0_IRQHandler,  SSP1_IRQHandler,   PLL0_IRQHandler,   RTC_IRQHandler,
      EINT0_IRQHandler, EINT1_IRQHandler, EINT2_IRQHandler, EINT3_IRQHandler,  ADC_IRQHandler,    BOD_IRQHandler,
      USB_IRQHandler,  CAN_IRQHandler,    DMA_IRQHandler,   I2S_IRQHandler,    ENET_IRQHandler,   RIT_IRQHandler,
      MCPWM_IRQHandler, QEI_IRQHandler,   PLL1_IRQHandler,  USBActivity_IRQHandler, CANActivity_IRQHandler};
  for (int n = 0; n < kIrqCount; ++n) m.set_handler(kFirstIrqException + n, or_default(irqs[static_cast<std::size_t>(n)]));
}

}  // namespace sim
