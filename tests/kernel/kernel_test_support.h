// What the kernel scenarios share: the application hooks (reporting to the parent), and
// small helpers for tasks that spin, report and park.
#pragma once

#include <string>

#include "FreeRTOS.h"
#include "platform_spin.h"
#include "power_on.h"
#include "queue.h"
#include "semphr.h"
#include "sim/core/machine.h"
#include "task.h"

namespace kernel_test {

using rover::test::kMs;
using rover::test::kUs;

// When set, the malloc-failed hook reports and returns, so that the caller sees NULL;
// otherwise it reports and loops for ever, as the firmware's hook does.
extern bool g_malloc_failed_hook_returns;
// Counted by the idle and tick hooks.
extern unsigned long g_idle_passes;
extern unsigned long g_tick_hooks;

// A task name as the kernel interface takes it (signed char), from a string literal.
inline const signed char* task_name(const char* name) { return reinterpret_cast<const signed char*>(name); }

inline void spin_ms(unsigned ms) { PlatformSpin(ms * static_cast<std::uint32_t>(sim::kSpinPassesPerMs)); }
inline void spin_us(unsigned us) { PlatformSpin(us * static_cast<std::uint32_t>(sim::kSpinPassesPerMs) / 1000); }
// A task that has done its part waits for ever.
inline void park() { vTaskSuspend(nullptr); }

// The text report_at produces for `text` at virtual time t.
inline std::string at(sim::Nanos t, const std::string& text) { return "t=" + std::to_string(t) + " " + text; }

// Raises interrupt `irq` at virtual time t, as a device would.
inline void raise_irq_at(sim::Nanos t, int irq) {
  sim::machine().schedule_at(
      t, [](void*, std::uint64_t n) { sim::machine().set_pending(sim::kFirstIrqException + static_cast<int>(n)); },
      nullptr, static_cast<std::uint64_t>(irq));
}

}  // namespace kernel_test
