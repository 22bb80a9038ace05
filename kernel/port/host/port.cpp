// Kernel port for the host machine. It drives the machine model as the Cortex-M3 port
// drives the chip (SysTick, SHPR3, ICSR and BASEPRI through the bus and the exception
// model); each task runs on a host stack of its own, and the host contexts are switched
// on the return to thread mode, where the chip would pop the new task's frame.
//
// Each task's target-sized stack is still taken from the kernel heap, filled and given
// its first frame as on the chip, so heap use and allocation failure are the chip's. The
// stack check at each switch sees only that first frame: the task's own frames live on
// its host stack, so the saved pointer and the fill of the target-sized stack stay as
// pxPortInitialiseStack left them. The check therefore catches a stack too small for the
// first frame and nothing a task does later; how deep a task really goes is the
// instruction-level chip's to measure, running the image, and the image's stack budget's
// to bound.
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "FreeRTOS.h"
#include "../kernel_port.h"
#include "platform_spin.h"
#include "sim/core/machine.h"
#include "task.h"

#if defined(__SANITIZE_ADDRESS__)
#define ROVER_PORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROVER_PORT_ASAN 1
#endif
#endif
#ifdef ROVER_PORT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr std::uint32_t kSysTickCtrl = 0xE000E010;
constexpr std::uint32_t kSysTickLoad = 0xE000E014;
constexpr std::uint32_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kShpr3 = 0xE000ED20;
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
constexpr std::uint32_t kSysTickClkSourceIntEnable = 7;  // core clock, interrupt, enable
constexpr std::uint32_t kPendSvPriority = std::uint32_t{configKERNEL_INTERRUPT_PRIORITY} << 16;
constexpr std::uint32_t kSysTickPriority = std::uint32_t{configKERNEL_INTERRUPT_PRIORITY} << 24;
constexpr std::uint32_t kSysTickReload = configCPU_CLOCK_HZ / configTICK_RATE_HZ - 1;
static_assert(kSysTickReload == 99999, "the tick is calibrated for 100 MHz and 1 kHz");
constexpr std::uint8_t kSyscallMask = configMAX_SYSCALL_INTERRUPT_PRIORITY;
constexpr std::uint32_t kInitialXpsr = 0x01000000;  // Thumb state
constexpr int kHardFault = 3;

// The first frame, 16 words from the new top of stack up: R4-R11, then the exception
// frame R0-R3, R12, LR, PC, xPSR. R12 carries the host slot of the task, tagged.
constexpr int kFrameWords = 16;
constexpr int kFrameR0 = 8, kFrameR12 = 12, kFramePc = 14, kFrameXpsr = 15;
constexpr std::uint32_t kSlotTag = 0x484F0000;  // "HO"
constexpr std::uint32_t kSlotTagMask = 0xFFFF0000;

constexpr int kMaxTasks = 64;
constexpr std::size_t kHostStackBytes = 512 * 1024;
// The idle task's pass: one millisecond of CPU time, in which interrupts are still taken.
constexpr std::uint32_t kIdlePasses = sim::kSpinPassesPerMs;

struct HostTask {
  ucontext_t context;
  void* mapping;  // guard page, then the stack
  void* stack_bottom;
  pdTASK_CODE code;
  void* parameters;
  bool in_use;
};

std::array<HostTask, kMaxTasks> g_tasks{};
ucontext_t g_main_context;
int g_running_slot = -1;  // -1: main, before the first task
tskTaskControlBlock* g_running_tcb = nullptr;
bool g_started = false;
// Non-zero from the first kernel call until the scheduler starts, so that the tick and
// PendSV stay masked while main runs; interrupts of priority below 40 are never masked.
std::uint32_t g_critical_nesting = 0xAAAAAAAA;

std::size_t prvPageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

void prvTaskEntry(int slot);

void prvPrepareContext(int slot) {
  HostTask& t = g_tasks[static_cast<std::size_t>(slot)];
  const std::size_t page = prvPageSize();
  if (t.mapping == nullptr) {
    void* mapping = mmap(nullptr, kHostStackBytes + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
      sim::machine().unmodelled("kernel port", "no memory for a host task stack", static_cast<std::uint32_t>(slot));
    // The page below the stack faults on an overrun instead of corrupting a neighbour.
    mprotect(mapping, page, PROT_NONE);
    t.mapping = mapping;
    t.stack_bottom = static_cast<char*>(mapping) + page;
  } else {
#ifdef ROVER_PORT_ASAN
    // The stack's previous task never returned; its frames' poison must not outlive it.
    __asan_unpoison_memory_region(t.stack_bottom, kHostStackBytes);
#endif
  }
  getcontext(&t.context);
  t.context.uc_stack.ss_sp = t.stack_bottom;
  t.context.uc_stack.ss_size = kHostStackBytes;
  t.context.uc_link = nullptr;
  makecontext(&t.context, reinterpret_cast<void (*)()>(&prvTaskEntry), 1, slot);
}

int prvSlotOfFrame(const portSTACK_TYPE* frame) {
  const std::uint32_t tagged = frame[kFrameR12];
  const int slot = static_cast<int>(tagged & ~kSlotTagMask);
  if ((tagged & kSlotTagMask) != kSlotTag || slot >= kMaxTasks || !g_tasks[static_cast<std::size_t>(slot)].in_use)
    sim::machine().unmodelled("kernel port", "task frame overwritten (R12 slot word)", tagged);
  return slot;
}

void prvSwitchTo(int next) {
  const int previous = g_running_slot;
  ucontext_t* from = previous < 0 ? &g_main_context : &g_tasks[static_cast<std::size_t>(previous)].context;
  HostTask& to = g_tasks[static_cast<std::size_t>(next)];
  g_running_slot = next;
#ifdef ROVER_PORT_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, to.stack_bottom, kHostStackBytes);
#endif
  swapcontext(from, &to.context);
  // Back in the previous task, switched to by a later return to thread mode.
#ifdef ROVER_PORT_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

const char* prvStateName(eTaskState state) {
  switch (state) {
    case eRunning:
      return "running";
    case eReady:
      return "ready";
    case eBlocked:
      return "blocked";
    case eSuspended:
      return "suspended";
    case eDeleted:
      return "deleted";
  }
  return "unknown";
}

void prvTraceTask(tskTaskControlBlock* tcb, eTaskState state) {
  char fields[96];
  std::snprintf(fields, sizeof fields, "\"name\":\"%s\",\"state\":\"%s\"",
                reinterpret_cast<const char*>(pcTaskGetTaskName(tcb)), prvStateName(state));
  sim::machine().trace("task", fields);
}

// The machine's return to thread mode: the new pxCurrentTCB's context resumes here.
void prvOnThreadReturn() {
  tskTaskControlBlock* const next = pxCurrentTCB;
  if (!g_started || next == g_running_tcb) return;
  const int slot = prvSlotOfFrame(pxPortTopOfStack(next));
  if (sim::machine().tracing()) {
    if (g_running_tcb != nullptr) prvTraceTask(g_running_tcb, eTaskGetState(g_running_tcb));
    prvTraceTask(next, eRunning);
  }
  g_running_tcb = next;
  sim::machine().set_host_task(reinterpret_cast<const char*>(pcTaskGetTaskName(next)));
  prvSwitchTo(slot);
}

void prvTaskEntry(int slot) {
#ifdef ROVER_PORT_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  const HostTask& t = g_tasks[static_cast<std::size_t>(slot)];
  t.code(t.parameters);
  // A task must not return; on the chip the return address is invalid and faults.
  sim::machine().set_pending(kHardFault);
  for (;;) PlatformSpin(sim::kSpinPassesPerMs);
}

}  // namespace

portSTACK_TYPE* pxPortInitialiseStack(portSTACK_TYPE* pxTopOfStack, pdTASK_CODE pxCode, void* pvParameters) {
  int slot = 0;
  while (slot < kMaxTasks && g_tasks[static_cast<std::size_t>(slot)].in_use) ++slot;
  if (slot == kMaxTasks) sim::machine().unmodelled("kernel port", "more tasks than host stacks", kMaxTasks);
  HostTask& t = g_tasks[static_cast<std::size_t>(slot)];
  t.in_use = true;
  t.code = pxCode;
  t.parameters = pvParameters;
  prvPrepareContext(slot);

  // The frame the chip's first exception return would pop (one word left free on top).
  portSTACK_TYPE* frame = pxTopOfStack - kFrameWords;
  for (int i = 0; i < kFrameWords; ++i) frame[i] = 0;
  frame[kFrameXpsr] = kInitialXpsr;
  frame[kFramePc] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pxCode));
  frame[kFrameR12] = kSlotTag | static_cast<std::uint32_t>(slot);
  frame[kFrameR0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pvParameters));
  return frame;
}

void vPortReleaseTaskStack(portSTACK_TYPE* pxTopOfStack) {
  g_tasks[static_cast<std::size_t>(prvSlotOfFrame(pxTopOfStack))].in_use = false;
}

portBASE_TYPE xPortStartScheduler(void) {
  sim::Machine& m = sim::machine();
  m.bus_write(kShpr3, m.bus_read(kShpr3, 4) | kPendSvPriority | kSysTickPriority, 4);
  m.bus_write(kSysTickLoad, kSysTickReload, 4);
  m.bus_write(kSysTickCtrl, kSysTickClkSourceIntEnable, 4);
  g_critical_nesting = 0;
  m.set_thread_return_hook(&prvOnThreadReturn);
  // The chip's "svc 0": the first task starts on the return from the handler, and main's
  // context is never resumed.
  m.set_pending(sim::kExceptionSVCall);
  return 0;
}

void vPortEndScheduler(void) {
  // There is nothing to return to: a run ends at its end time.
}

void vPortYield(void) { sim::machine().bus_write(kIcsr, kIcsrPendSvSet, 4); }

unsigned long ulPortSetInterruptMask(void) {
  sim::Machine& m = sim::machine();
  const unsigned long previous = m.basepri();
  if (previous != kSyscallMask) m.set_basepri(kSyscallMask);
  return previous;
}

void vPortClearInterruptMask(unsigned long ulNewMask) { sim::machine().set_basepri(static_cast<std::uint8_t>(ulNewMask)); }

void vPortEnterCritical(void) {
  sim::Machine& m = sim::machine();
  if (m.basepri() != kSyscallMask) m.set_basepri(kSyscallMask);
  g_critical_nesting = g_critical_nesting + 1;
}

void vPortExitCritical(void) {
  g_critical_nesting = g_critical_nesting - 1;
  if (g_critical_nesting == 0) sim::machine().set_basepri(0);
}

void vPortIdleWait(void) { PlatformSpin(kIdlePasses); }

extern "C" void vPortSVCHandler(void) {
  g_started = true;
  sim::machine().set_basepri(0);
}

extern "C" void xPortPendSVHandler(void) {
  // The chip saves the outgoing context here; on the host the outgoing task keeps its
  // host context, and the switch happens on the return to thread mode.
  const unsigned long mask = ulPortSetInterruptMask();
  vTaskSwitchContext();
  vPortClearInterruptMask(mask);
}

extern "C" void xPortSysTickHandler(void) {
  const unsigned long mask = ulPortSetInterruptMask();
  vTaskIncrementTick();
#if configUSE_PREEMPTION == 1
  // Most ticks leave the running task the one to run: no switch, no PendSV to take.
  if (xTaskSwitchRequired() != pdFALSE) vPortYield();
#endif
  vPortClearInterruptMask(mask);
}
