// Every read and write of a peripheral register by the image, as a "register" record of the
// run's trace: the register's name (UART0.LSR, SysTick.CTRL, GPIO0.FIOPIN, ...; an offset
// in its block where the chip's manual names none the simulator models), the value, the PC
// of the instruction and the task on the core. Optionally only some peripherals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/cpu/core_observer.h"
#include "sim/cpu/task_threads.h"

namespace sim::cpu {

class RegisterTrace {
 public:
  // The peripherals by the names peripherals() lists; empty: all. Throws
  // std::invalid_argument naming an unknown one.
  RegisterTrace(Machine& m, const FirmwareImage& image, const std::vector<std::string>& only);
  static std::vector<std::string> peripherals();

  void access(bool write, std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc, CoreAccess& core);

 private:
  Machine& m_;
  TaskThreads tasks_;
  std::vector<bool> traced_;  // per peripheral of peripherals()
};

}  // namespace sim::cpu
