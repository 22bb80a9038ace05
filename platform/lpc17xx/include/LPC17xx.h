// Device header of the LPC17xx: the register blocks the firmware uses, under their CMSIS
// names and at the addresses of the user manual, the interrupt numbers, and the clock
// set-up's interface. Offsets are checked at compile time against the manual's tables.
#pragma once

#include <cstdint>

#include "lpc17xx_irqn.h"

#define __MPU_PRESENT 1
#define __Vendor_SysTickConfig 0

#include "core_cm3.h"

// System control: clocks, PLLs, power, flash accelerator (base 0x400FC000).
struct LPC_SC_TypeDef {
  __IO std::uint32_t FLASHCFG;  // 0x000
  std::uint32_t RESERVED0[31];
  __IO std::uint32_t PLL0CON;  // 0x080
  __IO std::uint32_t PLL0CFG;
  __I std::uint32_t PLL0STAT;
  __O std::uint32_t PLL0FEED;
  std::uint32_t RESERVED1[4];
  __IO std::uint32_t PLL1CON;  // 0x0A0
  __IO std::uint32_t PLL1CFG;
  __I std::uint32_t PLL1STAT;
  __O std::uint32_t PLL1FEED;
  std::uint32_t RESERVED2[4];
  __IO std::uint32_t PCON;  // 0x0C0
  __IO std::uint32_t PCONP;
  std::uint32_t RESERVED3[15];
  __IO std::uint32_t CCLKCFG;  // 0x104
  __IO std::uint32_t USBCLKCFG;
  __IO std::uint32_t CLKSRCSEL;
  __IO std::uint32_t CANSLEEPCLR;
  __IO std::uint32_t CANWAKEFLAGS;
  std::uint32_t RESERVED4[10];
  __IO std::uint32_t EXTINT;  // 0x140
  std::uint32_t RESERVED5;
  __IO std::uint32_t EXTMODE;
  __IO std::uint32_t EXTPOLAR;
  std::uint32_t RESERVED6[12];
  __IO std::uint32_t RSID;  // 0x180
  std::uint32_t RESERVED7[7];
  __IO std::uint32_t SCS;  // 0x1A0
  __IO std::uint32_t IRCTRIM;
  __IO std::uint32_t PCLKSEL0;
  __IO std::uint32_t PCLKSEL1;
  std::uint32_t RESERVED8[4];
  __IO std::uint32_t USBIntSt;  // 0x1C0
  __IO std::uint32_t DMAREQSEL;
  __IO std::uint32_t CLKOUTCFG;
};

// UART0, UART2 and UART3. Registers that share an offset are unions: the divisor latch
// bit of LCR switches RBR/THR to DLL and IER to DLM; IIR is read where FCR is written.
struct LPC_UART_TypeDef {
  union {
    __I std::uint8_t RBR;
    __O std::uint8_t THR;
    __IO std::uint8_t DLL;
    std::uint32_t RESERVED0;
  };
  union {
    __IO std::uint8_t DLM;
    __IO std::uint32_t IER;
  };
  union {
    __I std::uint32_t IIR;
    __O std::uint8_t FCR;
  };
  __IO std::uint8_t LCR;  // 0x0C
  std::uint8_t RESERVED1[7];
  __I std::uint8_t LSR;  // 0x14
  std::uint8_t RESERVED2[7];
  __IO std::uint8_t SCR;  // 0x1C
  std::uint8_t RESERVED3[3];
  __IO std::uint32_t ACR;  // 0x20
  __IO std::uint8_t ICR;   // 0x24
  std::uint8_t RESERVED4[3];
  __IO std::uint8_t FDR;  // 0x28
  std::uint8_t RESERVED5[7];
  __IO std::uint8_t TER;  // 0x30
  std::uint8_t RESERVED6[39];
  __I std::uint8_t FIFOLVL;  // 0x58
};

// UART1 adds the modem control and status registers and RS-485 support.
struct LPC_UART1_TypeDef {
  union {
    __I std::uint8_t RBR;
    __O std::uint8_t THR;
    __IO std::uint8_t DLL;
    std::uint32_t RESERVED0;
  };
  union {
    __IO std::uint8_t DLM;
    __IO std::uint32_t IER;
  };
  union {
    __I std::uint32_t IIR;
    __O std::uint8_t FCR;
  };
  __IO std::uint8_t LCR;  // 0x0C
  std::uint8_t RESERVED1[3];
  __IO std::uint8_t MCR;  // 0x10
  std::uint8_t RESERVED2[3];
  __I std::uint8_t LSR;  // 0x14
  std::uint8_t RESERVED3[3];
  __I std::uint8_t MSR;  // 0x18
  std::uint8_t RESERVED4[3];
  __IO std::uint8_t SCR;  // 0x1C
  std::uint8_t RESERVED5[3];
  __IO std::uint32_t ACR;  // 0x20
  std::uint32_t RESERVED6;
  __IO std::uint32_t FDR;  // 0x28
  std::uint32_t RESERVED7;
  __IO std::uint8_t TER;  // 0x30
  std::uint8_t RESERVED8[27];
  __IO std::uint8_t RS485CTRL;  // 0x4C
  std::uint8_t RESERVED9[3];
  __IO std::uint8_t ADRMATCH;  // 0x50
  std::uint8_t RESERVED10[3];
  __IO std::uint8_t RS485DLY;  // 0x54
  std::uint8_t RESERVED11[3];
  __I std::uint8_t FIFOLVL;  // 0x58
};

// Pin function select, pull-up/down mode and open-drain mode (base 0x4002C000).
struct LPC_PINCON_TypeDef {
  __IO std::uint32_t PINSEL0;
  __IO std::uint32_t PINSEL1;
  __IO std::uint32_t PINSEL2;
  __IO std::uint32_t PINSEL3;
  __IO std::uint32_t PINSEL4;
  __IO std::uint32_t PINSEL5;
  __IO std::uint32_t PINSEL6;
  __IO std::uint32_t PINSEL7;
  __IO std::uint32_t PINSEL8;
  __IO std::uint32_t PINSEL9;
  __IO std::uint32_t PINSEL10;
  std::uint32_t RESERVED0[5];
  __IO std::uint32_t PINMODE0;  // 0x40
  __IO std::uint32_t PINMODE1;
  __IO std::uint32_t PINMODE2;
  __IO std::uint32_t PINMODE3;
  __IO std::uint32_t PINMODE4;
  __IO std::uint32_t PINMODE5;
  __IO std::uint32_t PINMODE6;
  __IO std::uint32_t PINMODE7;
  __IO std::uint32_t PINMODE8;
  __IO std::uint32_t PINMODE9;
  __IO std::uint32_t PINMODE_OD0;  // 0x68
  __IO std::uint32_t PINMODE_OD1;
  __IO std::uint32_t PINMODE_OD2;
  __IO std::uint32_t PINMODE_OD3;
  __IO std::uint32_t PINMODE_OD4;
  __IO std::uint32_t I2CPADCFG;  // 0x7C
};

// Fast GPIO port on the AHB (port 0 at 0x2009C000, each further port 0x20 higher).
struct LPC_GPIO_TypeDef {
  __IO std::uint32_t FIODIR;
  std::uint32_t RESERVED0[3];
  __IO std::uint32_t FIOMASK;  // 0x10
  __IO std::uint32_t FIOPIN;
  __IO std::uint32_t FIOSET;
  __O std::uint32_t FIOCLR;
};

static_assert(__builtin_offsetof(LPC_SC_TypeDef, PLL0CON) == 0x080);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, PLL1CON) == 0x0A0);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, PCON) == 0x0C0);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, CCLKCFG) == 0x104);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, EXTINT) == 0x140);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, RSID) == 0x180);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, SCS) == 0x1A0);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, PCLKSEL0) == 0x1A8);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, USBIntSt) == 0x1C0);
static_assert(__builtin_offsetof(LPC_SC_TypeDef, CLKOUTCFG) == 0x1C8);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, IER) == 0x04);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, IIR) == 0x08);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, LCR) == 0x0C);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, LSR) == 0x14);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, SCR) == 0x1C);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, ACR) == 0x20);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, ICR) == 0x24);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, FDR) == 0x28);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, TER) == 0x30);
static_assert(__builtin_offsetof(LPC_UART_TypeDef, FIFOLVL) == 0x58);
static_assert(__builtin_offsetof(LPC_UART1_TypeDef, MCR) == 0x10);
static_assert(__builtin_offsetof(LPC_UART1_TypeDef, LSR) == 0x14);
static_assert(__builtin_offsetof(LPC_UART1_TypeDef, MSR) == 0x18);
static_assert(__builtin_offsetof(LPC_UART1_TypeDef, FDR) == 0x28);
static_assert(__builtin_offsetof(LPC_UART1_TypeDef, TER) == 0x30);
static_assert(__builtin_offsetof(LPC_UART1_TypeDef, RS485CTRL) == 0x4C);
static_assert(__builtin_offsetof(LPC_UART1_TypeDef, FIFOLVL) == 0x58);
static_assert(__builtin_offsetof(LPC_PINCON_TypeDef, PINMODE0) == 0x40);
static_assert(__builtin_offsetof(LPC_PINCON_TypeDef, PINMODE_OD0) == 0x68);
static_assert(__builtin_offsetof(LPC_PINCON_TypeDef, I2CPADCFG) == 0x7C);
static_assert(__builtin_offsetof(LPC_GPIO_TypeDef, FIOMASK) == 0x10);
static_assert(__builtin_offsetof(LPC_GPIO_TypeDef, FIOCLR) == 0x1C);

#define LPC_GPIO_BASE (0x2009C000UL)
#define LPC_APB0_BASE (0x40000000UL)
#define LPC_APB1_BASE (0x40080000UL)
#define LPC_UART0_BASE (LPC_APB0_BASE + 0x0C000)
#define LPC_UART1_BASE (LPC_APB0_BASE + 0x10000)
#define LPC_PINCON_BASE (LPC_APB0_BASE + 0x2C000)
#define LPC_UART2_BASE (LPC_APB1_BASE + 0x18000)
#define LPC_UART3_BASE (LPC_APB1_BASE + 0x1C000)
#define LPC_SC_BASE (LPC_APB1_BASE + 0x7C000)
#define LPC_GPIO0_BASE (LPC_GPIO_BASE + 0x00000)
#define LPC_GPIO1_BASE (LPC_GPIO_BASE + 0x00020)
#define LPC_GPIO2_BASE (LPC_GPIO_BASE + 0x00040)
#define LPC_GPIO3_BASE (LPC_GPIO_BASE + 0x00060)
#define LPC_GPIO4_BASE (LPC_GPIO_BASE + 0x00080)

#define LPC_SC (reinterpret_cast<LPC_SC_TypeDef*>(LPC_SC_BASE))
#define LPC_UART0 (reinterpret_cast<LPC_UART_TypeDef*>(LPC_UART0_BASE))
#define LPC_UART1 (reinterpret_cast<LPC_UART1_TypeDef*>(LPC_UART1_BASE))
#define LPC_UART2 (reinterpret_cast<LPC_UART_TypeDef*>(LPC_UART2_BASE))
#define LPC_UART3 (reinterpret_cast<LPC_UART_TypeDef*>(LPC_UART3_BASE))
#define LPC_PINCON (reinterpret_cast<LPC_PINCON_TypeDef*>(LPC_PINCON_BASE))
#define LPC_GPIO0 (reinterpret_cast<LPC_GPIO_TypeDef*>(LPC_GPIO0_BASE))
#define LPC_GPIO1 (reinterpret_cast<LPC_GPIO_TypeDef*>(LPC_GPIO1_BASE))
#define LPC_GPIO2 (reinterpret_cast<LPC_GPIO_TypeDef*>(LPC_GPIO2_BASE))
#define LPC_GPIO3 (reinterpret_cast<LPC_GPIO_TypeDef*>(LPC_GPIO3_BASE))
#define LPC_GPIO4 (reinterpret_cast<LPC_GPIO_TypeDef*>(LPC_GPIO4_BASE))

// Clock set-up (system_lpc17xx.cpp), run once by the start-up code.
extern std::uint32_t SystemCoreClock;
extern "C" void SystemInit(void);
