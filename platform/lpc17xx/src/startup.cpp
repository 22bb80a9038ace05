// Reset entry and vector table of the LPC17xx: binds every exception and interrupt to its
// handler, copies the initialised data into RAM, zeroes the rest, sets the clocks and
// enters the C library's start, which runs the constructors and calls main.
#include <cstdint>

#include "LPC17xx.h"

// Linker script symbols: initial values in flash from _etext, data from _data to _edata,
// zero-initialised data from _bss to _ebss, the main stack's top. Declared as functions
// so that the stack top fits the vector table's element type without a cast; the linker
// gives an untyped script symbol no Thumb bit, so entry 0 is the plain address.
extern "C" {
extern std::uint32_t _etext;
extern std::uint32_t _data;
extern std::uint32_t _edata;
extern std::uint32_t _bss;
extern std::uint32_t _ebss;
void _vStackTop(void);

void __libc_init_array(void);

void ResetISR(void);
void IntDefaultHandler(void);
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);

// The kernel port's handlers.
void vPortSVCHandler(void);
void xPortPendSVHandler(void);
void xPortSysTickHandler(void);

#define ROVER_DEFAULT_HANDLER(name) void name(void) __attribute__((weak, alias("IntDefaultHandler")));
ROVER_DEFAULT_HANDLER(WDT_IRQHandler)
ROVER_DEFAULT_HANDLER(TIMER0_IRQHandler)
ROVER_DEFAULT_HANDLER(TIMER1_IRQHandler)
ROVER_DEFAULT_HANDLER(TIMER2_IRQHandler)
ROVER_DEFAULT_HANDLER(TIMER3_IRQHandler)
ROVER_DEFAULT_HANDLER(UART0_IRQHandler)
ROVER_DEFAULT_HANDLER(UART1_IRQHandler)
ROVER_DEFAULT_HANDLER(UART2_IRQHandler)
ROVER_DEFAULT_HANDLER(UART3_IRQHandler)
ROVER_DEFAULT_HANDLER(PWM1_IRQHandler)
ROVER_DEFAULT_HANDLER(I2C0_IRQHandler)
ROVER_DEFAULT_HANDLER(I2C1_IRQHandler)
ROVER_DEFAULT_HANDLER(I2C2_IRQHandler)
ROVER_DEFAULT_HANDLER(SPI_IRQHandler)
ROVER_DEFAULT_HANDLER(SSP0_IRQHandler)
ROVER_DEFAULT_HANDLER(SSP1_IRQHandler)
ROVER_DEFAULT_HANDLER(PLL0_IRQHandler)
ROVER_DEFAULT_HANDLER(RTC_IRQHandler)
ROVER_DEFAULT_HANDLER(EINT0_IRQHandler)
ROVER_DEFAULT_HANDLER(EINT1_IRQHandler)
ROVER_DEFAULT_HANDLER(EINT2_IRQHandler)
ROVER_DEFAULT_HANDLER(EINT3_IRQHandler)
ROVER_DEFAULT_HANDLER(ADC_IRQHandler)
ROVER_DEFAULT_HANDLER(BOD_IRQHandler)
ROVER_DEFAULT_HANDLER(USB_IRQHandler)
ROVER_DEFAULT_HANDLER(CAN_IRQHandler)
ROVER_DEFAULT_HANDLER(DMA_IRQHandler)
ROVER_DEFAULT_HANDLER(I2S_IRQHandler)
ROVER_DEFAULT_HANDLER(ENET_IRQHandler)
ROVER_DEFAULT_HANDLER(RIT_IRQHandler)
ROVER_DEFAULT_HANDLER(MCPWM_IRQHandler)
ROVER_DEFAULT_HANDLER(QEI_IRQHandler)
ROVER_DEFAULT_HANDLER(PLL1_IRQHandler)
ROVER_DEFAULT_HANDLER(USBActivity_IRQHandler)
ROVER_DEFAULT_HANDLER(CANActivity_IRQHandler)
#undef ROVER_DEFAULT_HANDLER
}

// The firmware's entry, defined by the application.
int main();

using Vector = void (*)(void);

inline constexpr std::uint32_t kVectorCount = 51;

// Entry 7 stays 0 here: the tool that makes the flashable binary writes the boot checksum.
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[kVectorCount] = {
    _vStackTop,          // 0: initial main stack pointer
    ResetISR,            // 1
    NMI_Handler,         // 2
    HardFault_Handler,   // 3
    MemManage_Handler,   // 4
    BusFault_Handler,    // 5
    UsageFault_Handler,  // 6
    nullptr,             // 7: boot checksum
    nullptr,             // 8
    nullptr,             // 9
    nullptr,             // 10
    vPortSVCHandler,     // 11: SVCall
    DebugMon_Handler,    // 12
    nullptr,             // 13
    xPortPendSVHandler,  // 14
    xPortSysTickHandler, // 15
    WDT_IRQHandler,      // 16 + 0
    TIMER0_IRQHandler,
    TIMER1_IRQHandler,
    TIMER2_IRQHandler,
    TIMER3_IRQHandler,
    UART0_IRQHandler,    // 16 + 5
    UART1_IRQHandler,    // 16 + 6
    UART2_IRQHandler,
    UART3_IRQHandler,    // 16 + 8
    PWM1_IRQHandler,
    I2C0_IRQHandler,
    I2C1_IRQHandler,
    I2C2_IRQHandler,
    SPI_IRQHandler,
    SSP0_IRQHandler,
    SSP1_IRQHandler,
    PLL0_IRQHandler,
    RTC_IRQHandler,
    EINT0_IRQHandler,
    EINT1_IRQHandler,
    EINT2_IRQHandler,
    EINT3_IRQHandler,
    ADC_IRQHandler,
    BOD_IRQHandler,
    USB_IRQHandler,
    CAN_IRQHandler,
    DMA_IRQHandler,
    I2S_IRQHandler,
    ENET_IRQHandler,
    RIT_IRQHandler,
    MCPWM_IRQHandler,
    QEI_IRQHandler,
    PLL1_IRQHandler,
    USBActivity_IRQHandler,
    CANActivity_IRQHandler,  // 16 + 34
};

// The handlers where the system stops. The loop body is an empty volatile asm rather than
// a call, so that a fault caused by an exhausted stack does not fault again on a push.
#define ROVER_STOP_FOREVER() \
  for (;;) __asm volatile("")

extern "C" void IntDefaultHandler(void) { ROVER_STOP_FOREVER(); }
extern "C" __attribute__((weak)) void NMI_Handler(void) { ROVER_STOP_FOREVER(); }
extern "C" __attribute__((weak)) void HardFault_Handler(void) { ROVER_STOP_FOREVER(); }
extern "C" __attribute__((weak)) void MemManage_Handler(void) { ROVER_STOP_FOREVER(); }
extern "C" __attribute__((weak)) void BusFault_Handler(void) { ROVER_STOP_FOREVER(); }
extern "C" __attribute__((weak)) void UsageFault_Handler(void) { ROVER_STOP_FOREVER(); }
extern "C" __attribute__((weak)) void DebugMon_Handler(void) { ROVER_STOP_FOREVER(); }

// newlib's __libc_init_array calls _init, which crti/crtn would give; the image is linked
// without them, and everything it would run is in the init arrays.
extern "C" void _init(void) {}

// Runs on the main stack with interrupts at their reset state. The copy and the zeroing
// are word loops (this file is compiled without loop-to-library-call distribution, since
// memcpy and memset are the C library's and the library has not started yet).
extern "C" void ResetISR(void) {
  const std::uint32_t* source = &_etext;
  for (std::uint32_t* word = &_data; reinterpret_cast<std::uintptr_t>(word) < reinterpret_cast<std::uintptr_t>(&_edata);
       word = word + 1) {
    *word = *source;
    source = source + 1;
  }
  for (std::uint32_t* word = &_bss; reinterpret_cast<std::uintptr_t>(word) < reinterpret_cast<std::uintptr_t>(&_ebss);
       word = word + 1) {
    *word = 0;
  }

  SystemInit();

  // The C library's start: newlib initialises its standard streams on their first use, so
  // what remains of its start routine is running the init arrays, then main.
  __libc_init_array();
  main();

  ROVER_STOP_FOREVER();
}
