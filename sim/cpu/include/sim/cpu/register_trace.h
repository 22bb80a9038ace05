// Every read and write of a peripheral register by the image, as a "register" record of the
// run's trace: the register's name (UART0.LSR, SysTick.CTRL, GPIO0.FIOPIN, ...; an offset
// in its block where the chip's manual names none the simulator models), the value, the PC
// of the instruction and the task on the core. Optionally only some peripherals. On the
// host build the firmware reaches the registers through the host device header: there the
// records have no PC (there is no instruction), and the task is the host kernel's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/cpu/core_observer.h"
#include "sim/cpu/task_threads.h"

namespace sim::cpu {

class RegisterTrace final : public HostBusObserver {
 public:
  // The peripherals by the names peripherals() lists; empty: all. Throws
  // std::invalid_argument naming an unknown one.
  RegisterTrace(Machine& m, const FirmwareImage& image, const std::vector<std::string>& only);
  // For the host build's firmware: observe the machine with set_host_bus_observer.
  RegisterTrace(Machine& m, const std::vector<std::string>& only);
  static std::vector<std::string> peripherals();

  void access(bool write, std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc, CoreAccess& core);
  void host_access(bool write, std::uint32_t address, unsigned width, std::uint32_t value) override;

 private:
  // The register's name ("UART0.LSR") in `name`, false where no traced block holds it.
  bool traced_name(std::uint32_t address, char (&name)[48]) const;
  void select(const std::vector<std::string>& only);

  Machine& m_;
  std::optional<TaskThreads> tasks_;  // the image's kernel; none on the host
  std::vector<bool> traced_;  // per peripheral of peripherals()
};

}  // namespace sim::cpu
