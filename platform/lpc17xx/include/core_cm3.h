// The Cortex-M3 core peripherals the firmware and the kernel port reach: the NVIC, the
// System Control Block and SysTick, at their architectural addresses, with the few inline
// helpers the device header offers. Included through LPC17xx.h.
#pragma once

#include <cstdint>

#define __I volatile const
#define __O volatile
#define __IO volatile

struct NVIC_Type {
  __IO std::uint32_t ISER[8];  // 0x000: set enable
  std::uint32_t RESERVED0[24];
  __IO std::uint32_t ICER[8];  // 0x080: clear enable
  std::uint32_t RESERVED1[24];
  __IO std::uint32_t ISPR[8];  // 0x100: set pending
  std::uint32_t RESERVED2[24];
  __IO std::uint32_t ICPR[8];  // 0x180: clear pending
  std::uint32_t RESERVED3[24];
  __IO std::uint32_t IABR[8];  // 0x200: active
  std::uint32_t RESERVED4[56];
  __IO std::uint8_t IP[240];   // 0x300: priority, one byte per interrupt
  std::uint32_t RESERVED5[644];
  __O std::uint32_t STIR;      // 0xE00: software trigger
};

struct SCB_Type {
  __I std::uint32_t CPUID;
  __IO std::uint32_t ICSR;
  __IO std::uint32_t VTOR;
  __IO std::uint32_t AIRCR;
  __IO std::uint32_t SCR;
  __IO std::uint32_t CCR;
  __IO std::uint8_t SHP[12];  // priorities of exceptions 4 to 15
  __IO std::uint32_t SHCSR;
  __IO std::uint32_t CFSR;
  __IO std::uint32_t HFSR;
  __IO std::uint32_t DFSR;
  __IO std::uint32_t MMFAR;
  __IO std::uint32_t BFAR;
  __IO std::uint32_t AFSR;
};

struct SysTick_Type {
  __IO std::uint32_t CTRL;
  __IO std::uint32_t LOAD;
  __IO std::uint32_t VAL;
  __I std::uint32_t CALIB;
};

static_assert(__builtin_offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(__builtin_offsetof(NVIC_Type, IP) == 0x300);
static_assert(__builtin_offsetof(NVIC_Type, STIR) == 0xE00);
static_assert(__builtin_offsetof(SCB_Type, SHP) == 0x18);
static_assert(__builtin_offsetof(SCB_Type, AFSR) == 0x3C);

#define SCS_BASE (0xE000E000UL)
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE (SCS_BASE + 0x0100UL)
#define SCB_BASE (SCS_BASE + 0x0D00UL)

#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))

inline void NVIC_EnableIRQ(IRQn_Type IRQn) {
  NVIC->ISER[static_cast<std::uint32_t>(IRQn) >> 5] = 1UL << (static_cast<std::uint32_t>(IRQn) & 0x1F);
}

inline void NVIC_DisableIRQ(IRQn_Type IRQn) {
  NVIC->ICER[static_cast<std::uint32_t>(IRQn) >> 5] = 1UL << (static_cast<std::uint32_t>(IRQn) & 0x1F);
}

inline void NVIC_SetPendingIRQ(IRQn_Type IRQn) {
  NVIC->ISPR[static_cast<std::uint32_t>(IRQn) >> 5] = 1UL << (static_cast<std::uint32_t>(IRQn) & 0x1F);
}

inline void NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
  NVIC->ICPR[static_cast<std::uint32_t>(IRQn) >> 5] = 1UL << (static_cast<std::uint32_t>(IRQn) & 0x1F);
}

// Priorities are given in the implemented bits only (0 to 31 with five bits).
inline void NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t priority) {
  const auto value = static_cast<std::uint8_t>((priority << (8 - __NVIC_PRIO_BITS)) & 0xFF);
  if (static_cast<int>(IRQn) < 0) {
    SCB->SHP[(static_cast<std::uint32_t>(IRQn) & 0xF) - 4] = value;
  } else {
    NVIC->IP[static_cast<std::uint32_t>(IRQn)] = value;
  }
}

inline void __enable_irq() { __asm volatile("cpsie i" ::: "memory"); }
inline void __disable_irq() { __asm volatile("cpsid i" ::: "memory"); }
inline void __DSB() { __asm volatile("dsb" ::: "memory"); }
inline void __ISB() { __asm volatile("isb" ::: "memory"); }
inline void __NOP() { __asm volatile("nop"); }
