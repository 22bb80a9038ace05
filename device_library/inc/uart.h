// Serial port driver of ports 0, 1 and 3: initialisation, interrupt-driven reception into
// one linear buffer per port, polled transmission. Clients that capture replies reset a
// port's count and switch its IER between 7 (reception open) and 6 (closed) themselves.
#ifndef UART_H
#define UART_H

#include <cstdint>

#define IER_RBR 0x01
#define IER_THRE 0x02
#define IER_RLS 0x04

#define IIR_PEND 0x01
#define IIR_RLS 0x03
#define IIR_RDA 0x02
#define IIR_CTI 0x06
#define IIR_THRE 0x01

#define LSR_RDR 0x01
#define LSR_OE 0x02
#define LSR_PE 0x04
#define LSR_FE 0x08
#define LSR_BI 0x10
#define LSR_THRE 0x20
#define LSR_TEMT 0x40
#define LSR_RXFE 0x80

#define BUFSIZE 0x140

extern volatile uint8_t UART0Buffer[BUFSIZE];
extern volatile uint8_t UART1Buffer[BUFSIZE];
extern volatile uint8_t UART3Buffer[BUFSIZE];
extern volatile uint32_t UART0Count;
extern volatile uint32_t UART1Count;
extern volatile uint32_t UART3Count;
extern volatile uint32_t UART0Status;
extern volatile uint32_t UART1Status;
extern volatile uint32_t UART3Status;
extern volatile uint8_t UART0TxEmpty;
extern volatile uint8_t UART1TxEmpty;
extern volatile uint8_t UART3TxEmpty;

uint32_t UARTInit(uint32_t PortNum, uint32_t baudrate);
void UARTSend(uint32_t portNum, const uint8_t *BufferPtr, uint32_t Length);

// Bound by the vector table under these names.
extern "C" void UART0_IRQHandler(void);
extern "C" void UART1_IRQHandler(void);
extern "C" void UART3_IRQHandler(void);

#endif
