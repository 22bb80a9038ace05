// The LPC17xx device header for the host machine: the CMSIS names of the chip's header,
// where every register field is a small object that holds its absolute address and
// reaches the peripheral models through the machine's bus. Firmware sources compile
// against it unchanged; read-only and write-only registers refuse the wrong direction.
#ifndef LPC17XX_H
#define LPC17XX_H

#include <cstdint>

#include "lpc17xx_irqn.h"
#include "sim/core/bus.h"

namespace lpc17xx_host {

// A register seen through the bus. T gives the access width (1, 2 or 4 bytes).
template <typename T>
class RegisterBase {
 public:
  constexpr explicit RegisterBase(std::uint32_t address) : address_(address) {}
  // Copying is deleted, so `auto r = LPC_SC->SCS` does not compile. A caller has to name a value
  // type, and that conversion performs the bus read.
  RegisterBase(const RegisterBase&) = delete;
  RegisterBase& operator=(const RegisterBase&) = delete;
  constexpr std::uint32_t address() const { return address_; }

 protected:
  // Nothing is cached: each call is a fresh bus access, so a polling loop such as the one on
  // PLL0STAT sees the current value.
  T load() const { return static_cast<T>(sim::bus_read(address_, sizeof(T))); }
  // The value is cut to the register's width before it reaches the bus: 0x1AA stored in a one-byte
  // register goes out as 0xAA.
  void store(std::uint32_t value) const { sim::bus_write(address_, static_cast<T>(value), sizeof(T)); }

 private:
  std::uint32_t address_;
};

template <typename T>
class ReadOnly : public RegisterBase<T> {
 public:
  using RegisterBase<T>::RegisterBase;
  // The conversion is the read, so naming a register twice in an expression costs two bus reads.
  // With no assignment from a number, a write does not compile.
  operator T() const { return this->load(); }
};

template <typename T>
class WriteOnly : public RegisterBase<T> {
 public:
  using RegisterBase<T>::RegisterBase;
  // Const because a write changes the peripheral and not this object, which holds just an address.
  // The void result rules out chains such as a = b = 0.
  void operator=(std::uint32_t value) const { this->store(value); }
};

template <typename T>
class ReadWrite : public RegisterBase<T> {
 public:
  using RegisterBase<T>::RegisterBase;
  operator T() const { return this->load(); }
  void operator=(std::uint32_t value) const { this->store(value); }
  // Each compound assignment is one read and one write, as on the chip.
  void operator|=(std::uint32_t value) const { this->store(this->load() | value); }
  // The mask is 32 bits wide even for a byte register: 0x83 &= ~0x80 computes 0x83 & 0xFFFFFF7F =
  // 0x03, and store() then narrows it.
  void operator&=(std::uint32_t value) const { this->store(this->load() & value); }
  void operator^=(std::uint32_t value) const { this->store(this->load() ^ value); }
};

// UART0, UART2, UART3 (UART1 adds the modem registers).
struct UART_Registers {
  // Registers share offsets as on the chip: RBR, THR and DLL at 0x00, DLM and IER at 0x04, IIR and
  // FCR at 0x08. Direction separates RBR from THR and IIR from FCR; the divisor latches answer
  // only while bit 7 of LCR is set, so set it before DLL and DLM and clear it before data or IER.
  constexpr explicit UART_Registers(std::uint32_t base)
      : RBR(base + 0x00), THR(base + 0x00), DLL(base + 0x00), DLM(base + 0x04), IER(base + 0x04),
        IIR(base + 0x08), FCR(base + 0x08), LCR(base + 0x0C), LSR(base + 0x14), SCR(base + 0x1C),
        ACR(base + 0x20), ICR(base + 0x24), FDR(base + 0x28), TER(base + 0x30) {}
  ReadOnly<std::uint8_t> RBR;
  WriteOnly<std::uint8_t> THR;
  ReadWrite<std::uint8_t> DLL;
  ReadWrite<std::uint8_t> DLM;
  ReadWrite<std::uint32_t> IER;
  // On the chip, reading IIR can clear the transmit-empty interrupt, so a handler should read it
  // once and keep the value.
  ReadOnly<std::uint32_t> IIR;
  WriteOnly<std::uint8_t> FCR;
  ReadWrite<std::uint8_t> LCR;
  ReadOnly<std::uint8_t> LSR;
  ReadWrite<std::uint8_t> SCR;
  ReadWrite<std::uint32_t> ACR;
  ReadWrite<std::uint32_t> ICR;
  ReadWrite<std::uint32_t> FDR;
  ReadWrite<std::uint8_t> TER;
};

// MCR and MSR fill the gaps at 0x10 and 0x18 that the base leaves. Through the public base, a
// UART1 pointer also converts to the common UART type.
struct UART1_Registers : UART_Registers {
  constexpr explicit UART1_Registers(std::uint32_t base)
      : UART_Registers(base), MCR(base + 0x10), MSR(base + 0x18), RS485CTRL(base + 0x4C),
        ADRMATCH(base + 0x50), RS485DLY(base + 0x54) {}
  ReadWrite<std::uint8_t> MCR;
  ReadOnly<std::uint8_t> MSR;
  ReadWrite<std::uint32_t> RS485CTRL;
  ReadWrite<std::uint32_t> ADRMATCH;
  ReadWrite<std::uint32_t> RS485DLY;
};

// System control: clocks, PLLs, power, flash timing.
struct SC_Registers {
  static constexpr std::uint32_t kBase = 0x400FC000;
  constexpr SC_Registers()
      : FLASHCFG(kBase + 0x000), PLL0CON(kBase + 0x080), PLL0CFG(kBase + 0x084), PLL0STAT(kBase + 0x088),
        PLL0FEED(kBase + 0x08C), PLL1CON(kBase + 0x0A0), PLL1CFG(kBase + 0x0A4), PLL1STAT(kBase + 0x0A8),
        PLL1FEED(kBase + 0x0AC), PCON(kBase + 0x0C0), PCONP(kBase + 0x0C4), CCLKCFG(kBase + 0x104),
        USBCLKCFG(kBase + 0x108), CLKSRCSEL(kBase + 0x10C), EXTINT(kBase + 0x140), EXTMODE(kBase + 0x148),
        EXTPOLAR(kBase + 0x14C), RSID(kBase + 0x180), SCS(kBase + 0x1A0), PCLKSEL0(kBase + 0x1A8),
        PCLKSEL1(kBase + 0x1AC), USBIntSt(kBase + 0x1C0), CLKOUTCFG(kBase + 0x1C8) {}
  ReadWrite<std::uint32_t> FLASHCFG;
  ReadWrite<std::uint32_t> PLL0CON;
  ReadWrite<std::uint32_t> PLL0CFG;
  ReadOnly<std::uint32_t> PLL0STAT;
  WriteOnly<std::uint32_t> PLL0FEED;
  ReadWrite<std::uint32_t> PLL1CON;
  ReadWrite<std::uint32_t> PLL1CFG;
  ReadOnly<std::uint32_t> PLL1STAT;
  WriteOnly<std::uint32_t> PLL1FEED;
  ReadWrite<std::uint32_t> PCON;
  ReadWrite<std::uint32_t> PCONP;
  ReadWrite<std::uint32_t> CCLKCFG;
  ReadWrite<std::uint32_t> USBCLKCFG;
  ReadWrite<std::uint32_t> CLKSRCSEL;
  // On the chip a flag here is cleared by writing one to it, so |= would also clear every other
  // flag that reads as one; assign just the wanted bit.
  ReadWrite<std::uint32_t> EXTINT;
  ReadWrite<std::uint32_t> EXTMODE;
  ReadWrite<std::uint32_t> EXTPOLAR;
  ReadWrite<std::uint32_t> RSID;
  ReadWrite<std::uint32_t> SCS;
  ReadWrite<std::uint32_t> PCLKSEL0;
  ReadWrite<std::uint32_t> PCLKSEL1;
  ReadWrite<std::uint32_t> USBIntSt;
  ReadWrite<std::uint32_t> CLKOUTCFG;
};

struct PINCON_Registers {
  static constexpr std::uint32_t kBase = 0x4002C000;
  constexpr PINCON_Registers()
      : PINSEL0(kBase + 0x00), PINSEL1(kBase + 0x04), PINSEL2(kBase + 0x08), PINSEL3(kBase + 0x0C),
        PINSEL4(kBase + 0x10), PINSEL5(kBase + 0x14), PINSEL6(kBase + 0x18), PINSEL7(kBase + 0x1C),
        PINSEL8(kBase + 0x20), PINSEL9(kBase + 0x24), PINSEL10(kBase + 0x28), PINMODE0(kBase + 0x40),
        PINMODE1(kBase + 0x44), PINMODE2(kBase + 0x48), PINMODE3(kBase + 0x4C), PINMODE4(kBase + 0x50),
        PINMODE5(kBase + 0x54), PINMODE6(kBase + 0x58), PINMODE7(kBase + 0x5C), PINMODE8(kBase + 0x60),
        PINMODE9(kBase + 0x64), PINMODE_OD0(kBase + 0x68), PINMODE_OD1(kBase + 0x6C), PINMODE_OD2(kBase + 0x70),
        PINMODE_OD3(kBase + 0x74), PINMODE_OD4(kBase + 0x78) {}
  // Two bits per pin, sixteen pins per register: P0.16 is in bits 0 and 1 of PINSEL1.
  ReadWrite<std::uint32_t> PINSEL0, PINSEL1, PINSEL2, PINSEL3, PINSEL4, PINSEL5, PINSEL6, PINSEL7, PINSEL8,
      PINSEL9, PINSEL10;
  ReadWrite<std::uint32_t> PINMODE0, PINMODE1, PINMODE2, PINMODE3, PINMODE4, PINMODE5, PINMODE6, PINMODE7,
      PINMODE8, PINMODE9;
  // One bit per pin here, so a single register covers a whole port.
  ReadWrite<std::uint32_t> PINMODE_OD0, PINMODE_OD1, PINMODE_OD2, PINMODE_OD3, PINMODE_OD4;
};

struct GPIO_Registers {
  constexpr explicit GPIO_Registers(std::uint32_t base)
      : FIODIR(base + 0x00), FIOMASK(base + 0x10), FIOPIN(base + 0x14), FIOSET(base + 0x18), FIOCLR(base + 0x1C) {}
  ReadWrite<std::uint32_t> FIODIR;
  ReadWrite<std::uint32_t> FIOMASK;
  ReadWrite<std::uint32_t> FIOPIN;
  // Ones drive pins high and zeros leave them alone, so a plain assignment is enough and needs no
  // read first.
  ReadWrite<std::uint32_t> FIOSET;
  WriteOnly<std::uint32_t> FIOCLR;
};

inline constexpr std::uint32_t kUart0Base = 0x4000C000;
inline constexpr std::uint32_t kUart1Base = 0x40010000;
inline constexpr std::uint32_t kUart2Base = 0x40098000;
inline constexpr std::uint32_t kUart3Base = 0x4009C000;
inline constexpr std::uint32_t kGpioBase = 0x2009C000;
inline constexpr std::uint32_t kNvicIser = 0xE000E100;
inline constexpr std::uint32_t kNvicIcer = 0xE000E180;
inline constexpr std::uint32_t kNvicIpr = 0xE000E400;
inline constexpr std::uint32_t kScbShpr1 = 0xE000ED18;

// Constant-initialised and holding addresses alone, these objects are usable even from static
// constructors, and inline gives the program one of each.
inline constexpr UART_Registers uart0{kUart0Base};
inline constexpr UART1_Registers uart1{kUart1Base};
inline constexpr UART_Registers uart2{kUart2Base};
inline constexpr UART_Registers uart3{kUart3Base};
inline constexpr SC_Registers sc{};
inline constexpr PINCON_Registers pincon{};
inline constexpr GPIO_Registers gpio0{kGpioBase + 0x00};
// Ports lie 0x20 apart, so this one starts at 0x2009C020.
inline constexpr GPIO_Registers gpio1{kGpioBase + 0x20};
inline constexpr GPIO_Registers gpio2{kGpioBase + 0x40};
inline constexpr GPIO_Registers gpio3{kGpioBase + 0x60};
inline constexpr GPIO_Registers gpio4{kGpioBase + 0x80};

}  // namespace lpc17xx_host

using LPC_UART_TypeDef = const lpc17xx_host::UART_Registers;
using LPC_UART1_TypeDef = const lpc17xx_host::UART1_Registers;
using LPC_SC_TypeDef = const lpc17xx_host::SC_Registers;
using LPC_PINCON_TypeDef = const lpc17xx_host::PINCON_Registers;
using LPC_GPIO_TypeDef = const lpc17xx_host::GPIO_Registers;

// The leading :: lets the macro work inside any namespace.
#define LPC_UART0 (&::lpc17xx_host::uart0)
#define LPC_UART1 (&::lpc17xx_host::uart1)
#define LPC_UART2 (&::lpc17xx_host::uart2)
#define LPC_UART3 (&::lpc17xx_host::uart3)
#define LPC_SC (&::lpc17xx_host::sc)
#define LPC_PINCON (&::lpc17xx_host::pincon)
#define LPC_GPIO0 (&::lpc17xx_host::gpio0)
#define LPC_GPIO1 (&::lpc17xx_host::gpio1)
#define LPC_GPIO2 (&::lpc17xx_host::gpio2)
#define LPC_GPIO3 (&::lpc17xx_host::gpio3)
#define LPC_GPIO4 (&::lpc17xx_host::gpio4)

// The core clock the firmware's divisors are derived from (the clock set-up's result).
extern std::uint32_t SystemCoreClock;

// The definition in system_lpc17xx.cpp takes its C linkage from this declaration, so it must
// include this header.
extern "C" void SystemInit(void);

inline void NVIC_EnableIRQ(IRQn_Type IRQn) {
  // Takes device interrupts only, numbered from 0: a negative system exception would become a huge
  // unsigned number and a wrong address.
  const auto n = static_cast<std::uint32_t>(IRQn);
  // Interrupt 35 gives word 1 (0xE000E104) and bit 3 (0x8). Zeros have no effect in this register,
  // so no read is needed to keep other interrupts enabled.
  sim::bus_write(lpc17xx_host::kNvicIser + 4 * (n >> 5), 1u << (n & 31), 4);
}

inline void NVIC_DisableIRQ(IRQn_Type IRQn) {
  const auto n = static_cast<std::uint32_t>(IRQn);
  // A one disables here, and zeros again change nothing.
  sim::bus_write(lpc17xx_host::kNvicIcer + 4 * (n >> 5), 1u << (n & 31), 4);
}

// Priority in the implemented top bits, as CMSIS does; system exceptions through the SCB.
inline void NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t priority) {
  // With 5 priority bits, 5 becomes 0x28 and 31 becomes 0xF8. Keep the priority within 0 to 31: 32
  // would wrap to 0, the most urgent.
  const auto value = static_cast<std::uint8_t>((priority << (8 - __NVIC_PRIO_BITS)) & 0xFF);
  if (IRQn >= 0) {
    // One byte per interrupt, so a byte-wide write leaves its neighbours untouched.
    sim::bus_write(lpc17xx_host::kNvicIpr + static_cast<std::uint32_t>(IRQn), value, 1);
    return;
  }
  // System exceptions 4 to 15 sit in SHPR1..SHPR3 (from 0xE000ED18), one byte each.
  const std::uint32_t exception = static_cast<std::uint32_t>(16 + IRQn);
  // SysTick (-1) is exception 15: word 0xE000ED20, shift 24. Numbers below 4 have no byte here and
  // would wrap the subtraction.
  const std::uint32_t word = lpc17xx_host::kScbShpr1 + 4 * ((exception - 4) / 4);
  const std::uint32_t shift = 8 * (exception % 4);
  const std::uint32_t old = sim::bus_read(word, 4);
  // Replaces one byte and writes the other three back as read. Widening value first keeps 0xF8 <<
  // 24 out of a signed int's sign bit.
  sim::bus_write(word, (old & ~(0xFFu << shift)) | (std::uint32_t{value} << shift), 4);
}

#endif
