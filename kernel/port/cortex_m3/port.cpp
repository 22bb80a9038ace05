// Kernel port for the Cortex-M3: the first task starts from SVC, every switch happens in
// PendSV on the process stack, the tick is SysTick at the kernel's (lowest) priority,
// and critical sections raise BASEPRI to the system-call ceiling with a nesting count.
#include <cstdint>

#include "FreeRTOS.h"
#include "task.h"

namespace {

#define ROVER_PORT_STR(x) #x
#define ROVER_PORT_XSTR(x) ROVER_PORT_STR(x)

inline volatile std::uint32_t& Register(std::uintptr_t address) { return *reinterpret_cast<volatile std::uint32_t*>(address); }

// System handler priority register 3: PendSV in bits 16 to 23, SysTick in 24 to 31.
constexpr std::uintptr_t kShpr3 = 0xE000ED20UL;
constexpr std::uintptr_t kSysTickCtrl = 0xE000E010UL;
constexpr std::uintptr_t kSysTickLoad = 0xE000E014UL;
constexpr std::uintptr_t kSysTickVal = 0xE000E018UL;

constexpr std::uint32_t kSysTickEnable = 1UL << 0;
constexpr std::uint32_t kSysTickInterrupt = 1UL << 1;
constexpr std::uint32_t kSysTickCoreClock = 1UL << 2;
constexpr std::uint32_t kSysTickReload = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1UL;
static_assert(kSysTickReload == 99999, "a 1 kHz tick from the 100 MHz core");
static_assert(kSysTickReload <= 0x00FFFFFF, "SysTick counts 24 bits");

constexpr std::uint32_t kKernelPriority = configKERNEL_INTERRUPT_PRIORITY & 0xFF;
static_assert(configMAX_SYSCALL_INTERRUPT_PRIORITY != 0, "BASEPRI 0 would mask nothing");

// A task starts with Thumb state set in its xPSR and nothing else.
constexpr portSTACK_TYPE kInitialXpsr = 0x01000000;

// Non-zero from the first kernel call until the scheduler starts: every critical section
// that main's set-up leaves then keeps the mask raised, so no tick or switch can happen
// before the first task exists.
volatile unsigned portBASE_TYPE uxCriticalNesting = 0xAAAAAAAA;

// Where a task function that returns would go: it must not, so the system stops here.
// It is the outermost frame of every task, marked as start-up code marks its own: the
// return address is undefined, so a debugger's backtrace ends here. A task's LR is the
// address after the first instruction, as if that had called the task, because a debugger
// looks up the instruction before a return address: at the function's start that would
// be the function linked before this one.
__attribute__((naked, noreturn)) void prvTaskExitError() {
  __asm volatile(
      ".cfi_undefined lr\n\t"
      "nop.n\n\t"
      "movs r0, #" ROVER_PORT_XSTR(configMAX_SYSCALL_INTERRUPT_PRIORITY) "\n\t"
      "msr basepri, r0\n\t"
      "isb\n\t"
      "1: b 1b\n\t");
}
constexpr portSTACK_TYPE kTaskExitAfterFirstInstruction = 2;  // nop.n

// Resets the main stack to its top (what main used is not needed again), unmasks the
// processor and asks SVC to start the first task.
__attribute__((naked, noreturn)) void prvPortStartFirstTask() {
  __asm volatile(
      "movw r0, #0xED08\n\t"  // VTOR: the vector table, whose entry 0 is the stack top
      "movt r0, #0xE000\n\t"
      "ldr r0, [r0]\n\t"
      "ldr r0, [r0]\n\t"
      "msr msp, r0\n\t"
      "cpsie i\n\t"
      "dsb\n\t"
      "isb\n\t"
      "svc 0\n\t"
      "nop\n\t");
}

}  // namespace

portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack, pdTASK_CODE pxCode, void* pvParameters) {
  // The frame an exception return pops (xPSR, PC, LR, r12, r3 to r0), then r11 to r4 as
  // the switch saves them. The frame ends below pxTopOfStack, so the task starts with
  // its stack pointer there and writes nothing above it.
  portSTACK_TYPE* sp = pxTopOfStack;
  sp = sp - 1;
  *sp = kInitialXpsr;
  sp = sp - 1;
  *sp = reinterpret_cast<portSTACK_TYPE>(pxCode) & ~static_cast<portSTACK_TYPE>(1);  // PC: bit 0 must be clear
  sp = sp - 1;
  *sp = reinterpret_cast<portSTACK_TYPE>(&prvTaskExitError) + kTaskExitAfterFirstInstruction;  // LR
  sp = sp - 5;                                                 // r12, r3, r2, r1
  sp[0] = reinterpret_cast<portSTACK_TYPE>(pvParameters);      // r0
  sp[1] = 0;
  sp[2] = 0;
  sp[3] = 0;
  sp[4] = 0;
  sp = sp - 8;  // r11 to r4
  for (int i = 0; i < 8; i = i + 1) sp[i] = 0;
  return sp;
}

portBASE_TYPE xPortStartScheduler(void) {
  // The tick and the switch at the lowest priority: they never preempt an interrupt.
  Register(kShpr3) = (Register(kShpr3) & 0x0000FFFFUL) | (kKernelPriority << 16) | (kKernelPriority << 24);

  Register(kSysTickCtrl) = 0;
  Register(kSysTickLoad) = kSysTickReload;
  Register(kSysTickVal) = 0;
  Register(kSysTickCtrl) = kSysTickCoreClock | kSysTickInterrupt | kSysTickEnable;

  uxCriticalNesting = 0;
  prvPortStartFirstTask();
}

void vPortEndScheduler(void) {
  // The scheduler never stops on this machine.
}

void vPortEnterCritical(void) {
  portDISABLE_INTERRUPTS();
  uxCriticalNesting = uxCriticalNesting + 1;
}

void vPortExitCritical(void) {
  uxCriticalNesting = uxCriticalNesting - 1;
  if (uxCriticalNesting == 0) portENABLE_INTERRUPTS();
}

// Starts the task in pxCurrentTCB: its saved r4 to r11 come off its stack here, the
// rest as the exception returns to thread mode on the process stack.
extern "C" __attribute__((naked)) void vPortSVCHandler(void) {
  __asm volatile(
      "movw r3, #:lower16:pxCurrentTCB\n\t"
      "movt r3, #:upper16:pxCurrentTCB\n\t"
      "ldr r1, [r3]\n\t"
      "ldr r0, [r1]\n\t"  // the first member: the saved stack pointer
      "ldmia r0!, {r4-r11}\n\t"
      "msr psp, r0\n\t"
      "isb\n\t"
      "mov r0, #0\n\t"
      "msr basepri, r0\n\t"
      "orr r14, r14, #0xd\n\t"  // return to thread mode, process stack
      "bx r14\n\t");
}

// The context switch. The hardware has pushed r0 to r3, r12, LR, PC and xPSR on the
// process stack; r4 to r11 go below them and the stack pointer into the control block
// before vTaskSwitchContext runs, so its overflow check sees where the task's stack
// really ends. The kernel's data is reached under the system-call ceiling.
extern "C" __attribute__((naked)) void xPortPendSVHandler(void) {
  __asm volatile(
      "mrs r0, psp\n\t"
      "isb\n\t"
      "movw r3, #:lower16:pxCurrentTCB\n\t"
      "movt r3, #:upper16:pxCurrentTCB\n\t"
      "ldr r2, [r3]\n\t"
      "stmdb r0!, {r4-r11}\n\t"
      "str r0, [r2]\n\t"
      "stmdb sp!, {r3, r14}\n\t"
      "mov r0, #" ROVER_PORT_XSTR(configMAX_SYSCALL_INTERRUPT_PRIORITY) "\n\t"
      "msr basepri, r0\n\t"
      "dsb\n\t"
      "isb\n\t"
      "bl vTaskSwitchContext\n\t"
      "mov r0, #0\n\t"
      "msr basepri, r0\n\t"
      "ldmia sp!, {r3, r14}\n\t"
      "ldr r1, [r3]\n\t"
      "ldr r0, [r1]\n\t"
      "ldmia r0!, {r4-r11}\n\t"
      "msr psp, r0\n\t"
      "isb\n\t"
      "bx r14\n\t");
}

extern "C" void xPortSysTickHandler(void) {
  const unsigned long previous = ulPortRaiseBASEPRI();
  vTaskIncrementTick();
#if configUSE_PREEMPTION == 1
  // The switch itself waits in PendSV until no other exception is active.
  portNVIC_INT_CTRL = portNVIC_PENDSVSET;
#endif
  vPortSetBASEPRI(previous);
}
