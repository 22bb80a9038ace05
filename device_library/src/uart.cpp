// Serial port driver. The three ports differ only in their register block, pins, power,
// clock field and interrupt; the sequences are shared templates over the register block
// so that each port's code still names its CMSIS block directly.
#include "uart.h"

#include "LPC17xx.h"
#include "platform_spin.h"
#include "type.h"

volatile uint8_t UART0Buffer[BUFSIZE];
volatile uint8_t UART1Buffer[BUFSIZE];
volatile uint8_t UART3Buffer[BUFSIZE];
volatile uint32_t UART0Count = 0;
volatile uint32_t UART1Count = 0;
volatile uint32_t UART3Count = 0;
volatile uint32_t UART0Status = 0;
volatile uint32_t UART1Status = 0;
volatile uint32_t UART3Status = 0;
volatile uint8_t UART0TxEmpty = 1;
volatile uint8_t UART1TxEmpty = 1;
volatile uint8_t UART3TxEmpty = 1;

namespace {

constexpr uint32_t kLineErrors = LSR_OE | LSR_PE | LSR_FE | LSR_RXFE | LSR_BI;
constexpr uint32_t kReceptionOpen = IER_RBR | IER_THRE | IER_RLS;

// Peripheral clock of a two-bit PCLKSEL field.
uint32_t PeripheralClock(uint32_t pclkdiv) {
  switch (pclkdiv) {
    case 0x01: return SystemCoreClock;
    case 0x02: return SystemCoreClock / 2;
    case 0x03: return SystemCoreClock / 8;
    default: return SystemCoreClock / 4;
  }
}

// A rate's divisor latch and fractional divider: PCLK / (16 * Dl * (1 + DivAddVal / MulVal)).
struct Divider {
  uint32_t Dl;
  uint32_t DivAddVal;
  uint32_t MulVal;
};

// How far the setting is from the wanted rate, in parts per million.
uint32_t RateErrorPpm(uint32_t pclk, uint32_t baudrate, const Divider &d) {
  const uint64_t wanted = uint64_t{16} * baudrate * d.Dl * (d.MulVal + d.DivAddVal);
  const uint64_t made = uint64_t{pclk} * d.MulVal;
  const uint64_t off = made > wanted ? made - wanted : wanted - made;
  return static_cast<uint32_t>(off * 1000000u / wanted);
}

// The truncated divisor alone when it is within 0.5 % of the rate (9600 at 25 MHz gives
// +0.47 %); otherwise the closest setting the fractional divider allows (UM10360: MULVAL
// 1 to 15, DIVADDVAL below it, DLL 3 or more with it active). 115200 at 25 MHz: DL 13 alone
// is 4.3 % fast and a device 0.5 % slow loses most back-to-back bytes; DL 10, DIVADDVAL 5,
// MULVAL 14 gives 115131.6 baud, -0.06 %.
constexpr uint32_t kRateTolerancePpm = 5000;
Divider ChooseDivider(uint32_t pclk, uint32_t baudrate) {
  Divider best{(pclk / 16) / baudrate, 0, 1};
  uint32_t bestError = RateErrorPpm(pclk, baudrate, best);
  if (best.Dl != 0 && bestError <= kRateTolerancePpm) return best;
  for (uint32_t mul = 1; mul <= 15; ++mul) {
    for (uint32_t divadd = 0; divadd < mul; ++divadd) {
      const uint64_t step = uint64_t{16} * baudrate * (mul + divadd);
      const auto dl = static_cast<uint32_t>((uint64_t{pclk} * mul + step / 2) / step);
      if (dl == 0 || dl > 0xFFFF || (divadd != 0 && dl < 3)) continue;
      const Divider candidate{dl, divadd, mul};
      const uint32_t error = RateErrorPpm(pclk, baudrate, candidate);
      if (best.Dl == 0 || error < bestError) {
        best = candidate;
        bestError = error;
      }
    }
  }
  return best;
}

// FDR is a byte on UART0, 2 and 3 and a word on UART1; MULVAL and DIVADDVAL are below 16,
// so their value fits either.
void SetFractionalDivider(LPC_UART_TypeDef *uart, uint32_t fdr) { uart->FDR = static_cast<uint8_t>(fdr); }
void SetFractionalDivider(LPC_UART1_TypeDef *uart, uint32_t fdr) { uart->FDR = fdr; }

// Frame 8N1, divisor and fractional divider, FIFOs reset with a 1-byte trigger, interrupt
// on, reception open.
template <typename UartBlock>
void ProgramPort(UartBlock *uart, uint32_t pclk, uint32_t baudrate, IRQn_Type irq) {
  uart->LCR = 0x83;
  const Divider d = ChooseDivider(pclk, baudrate);
  // The divisor is at most 0xFFFF: each half fits its byte.
  uart->DLM = static_cast<uint8_t>(d.Dl / 256);
  uart->DLL = static_cast<uint8_t>(d.Dl % 256);
  SetFractionalDivider(uart, (d.MulVal << 4) | d.DivAddVal);
  uart->LCR = 0x03;
  uart->FCR = 0x07;
  NVIC_EnableIRQ(irq);
  uart->IER = kReceptionOpen;
}

void StoreByte(uint8_t byte, volatile uint8_t *buffer, volatile uint32_t &count) {
  buffer[count] = byte;
  count = count + 1;
  if (count == BUFSIZE) count = 0;
}

template <typename UartBlock>
void ServePort(UartBlock *uart, volatile uint8_t *buffer, volatile uint32_t &count, volatile uint32_t &status,
               volatile uint8_t &txEmpty) {
  uint8_t IIRValue = static_cast<uint8_t>((uart->IIR >> 1) & 0x07);
  uint8_t LSRValue;
  uint8_t Dummy;
  if (IIRValue == IIR_RLS) {
    LSRValue = uart->LSR;
    if (LSRValue & kLineErrors) {
      status = LSRValue;
      Dummy = uart->RBR;
      (void)Dummy;
      return;
    }
    if (LSRValue & LSR_RDR) StoreByte(uart->RBR, buffer, count);
  } else if (IIRValue == IIR_RDA) {
    StoreByte(uart->RBR, buffer, count);
  } else if (IIRValue == IIR_CTI) {
    status = status | 0x100;
    // The time-out stays asserted while the FIFO holds a byte: without draining it the
    // interrupt is taken again on return, for ever. Each byte as the RLS and RDA branches
    // take it; the loop ends with the FIFO, at most its 16 bytes and what arrives meanwhile.
    for (;;) {
      LSRValue = uart->LSR;
      if (LSRValue & kLineErrors) {
        status = LSRValue;
        Dummy = uart->RBR;
        (void)Dummy;
        continue;
      }
      if (!(LSRValue & LSR_RDR)) break;
      StoreByte(uart->RBR, buffer, count);
    }
  } else if (IIRValue == IIR_THRE) {
    LSRValue = uart->LSR;
    txEmpty = (LSRValue & LSR_THRE) ? 1 : 0;
  }
}

// The flag is cleared before the byte goes out. Cleared after it, an interrupt between the
// two stores that lets another task run for longer than a character lets the transmit-empty
// interrupt set the flag first; the late clear then leaves the next byte waiting for ever.
template <typename UartBlock>
void SendBytes(UartBlock *uart, volatile uint8_t &txEmpty, const uint8_t *BufferPtr, uint32_t Length) {
  while (Length != 0) {
    while (!(txEmpty & 0x01)) PlatformPoll();
    txEmpty = 0;
    uart->THR = *BufferPtr;
    BufferPtr++;
    Length--;
  }
}

}  // namespace

uint32_t UARTInit(uint32_t PortNum, uint32_t baudrate) {
  uint32_t pclkdiv;
  if (PortNum == 0) {
    LPC_PINCON->PINSEL0 &= ~0x000000F0u;
    LPC_PINCON->PINSEL0 |= 0x00000050u;
    pclkdiv = (LPC_SC->PCLKSEL0 >> 6) & 0x03;
    ProgramPort(LPC_UART0, PeripheralClock(pclkdiv), baudrate, UART0_IRQn);
    return TRUE;
  }
  if (PortNum == 1) {
    LPC_PINCON->PINSEL4 &= ~0x0000000Fu;
    LPC_PINCON->PINSEL4 |= 0x0000000Au;
    pclkdiv = (LPC_SC->PCLKSEL0 >> 8) & 0x03;
    ProgramPort(LPC_UART1, PeripheralClock(pclkdiv), baudrate, UART1_IRQn);
    return TRUE;
  }
  if (PortNum == 3) {
    LPC_PINCON->PINSEL0 &= ~0x0000000Fu;
    LPC_PINCON->PINSEL0 |= 0x0000000Au;
    LPC_SC->PCONP |= 0x02000010u;
    pclkdiv = (LPC_SC->PCLKSEL1 >> 18) & 0x03;
    ProgramPort(LPC_UART3, PeripheralClock(pclkdiv), baudrate, UART3_IRQn);
    return TRUE;
  }
  return FALSE;
}

void UARTSend(uint32_t portNum, const uint8_t *BufferPtr, uint32_t Length) {
  if (portNum == 0) {
    SendBytes(LPC_UART0, UART0TxEmpty, BufferPtr, Length);
  } else if (portNum == 1) {
    SendBytes(LPC_UART1, UART1TxEmpty, BufferPtr, Length);
  } else if (portNum == 3) {
    SendBytes(LPC_UART3, UART3TxEmpty, BufferPtr, Length);
  }
}

extern "C" void UART0_IRQHandler(void) { ServePort(LPC_UART0, UART0Buffer, UART0Count, UART0Status, UART0TxEmpty); }

extern "C" void UART1_IRQHandler(void) { ServePort(LPC_UART1, UART1Buffer, UART1Count, UART1Status, UART1TxEmpty); }

extern "C" void UART3_IRQHandler(void) { ServePort(LPC_UART3, UART3Buffer, UART3Count, UART3Status, UART3TxEmpty); }
