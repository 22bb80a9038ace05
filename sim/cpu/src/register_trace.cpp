/*
 * Turns register accesses, made by the simulated core or by host-run code, into "register" trace
 * records that name the register and the task. A static table maps an address to its block and an
 * offset to a register name. The constructors fill traced_, one flag per table entry at the same
 * index, and throw on a name the table doesn't have. host_access() and access() both leave early
 * when tracing is off or the block isn't selected; otherwise they work out a task label and hand
 * JSON fields to the machine's trace.
 */
#include "sim/cpu/register_trace.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace sim::cpu {
namespace {

// Holds a bare pointer, so a name must outlive the table; the entries use string literals.
struct Name {
  std::uint32_t offset;
  const char* name;
};
// Covers addresses from base up to, but not including, base + size; register offsets count from
// base.
struct Peripheral {
  const char* name;
  std::uint32_t base, size;
  std::vector<Name> registers;
};

// UM10360's names for the registers of the blocks the board's models have (chapter 14 for
// the UARTs; UART1's modem registers as its own).
std::vector<Name> uart_registers(bool modem) {
  std::vector<Name> r = {{0x00, "RBR_THR_DLL"}, {0x04, "IER_DLM"}, {0x08, "IIR_FCR"}, {0x0C, "LCR"},
                         {0x14, "LSR"},         {0x1C, "SCR"},     {0x20, "ACR"},     {0x28, "FDR"},
                         {0x30, "TER"}};
  if (modem) {
    r.push_back({0x10, "MCR"});
    r.push_back({0x18, "MSR"});
  }
  return r;
}

// Built on the first call and unchanged afterwards. traced_ is indexed by position here, so the
// order must stay fixed while the program runs.
const std::vector<Peripheral>& table() {
  static const std::vector<Peripheral> t = [] {
    std::vector<Peripheral> p;
    p.push_back({"SysTick", 0xE000E010, 0x10, {{0x0, "CTRL"}, {0x4, "LOAD"}, {0x8, "VAL"}, {0xC, "CALIB"}}});
    std::vector<Name> nvic;
    for (std::uint32_t i = 0; i < 2; ++i) {
      static const char* iser[] = {"ISER0", "ISER1"};
      static const char* icer[] = {"ICER0", "ICER1"};
      static const char* ispr[] = {"ISPR0", "ISPR1"};
      static const char* icpr[] = {"ICPR0", "ICPR1"};
      // The second word of each group lies 4 bytes after the first: i = 1 puts ISER1 at 0x004 and
      // ICPR1 at 0x184.
      nvic.push_back({0x000 + 4 * i, iser[i]});
      nvic.push_back({0x080 + 4 * i, icer[i]});
      nvic.push_back({0x100 + 4 * i, ispr[i]});
      nvic.push_back({0x180 + 4 * i, icpr[i]});
    }
    // The size ends the block at 0xE000ED00, exactly where SCB begins, so the two never overlap in
    // the address search.
    p.push_back({"NVIC", 0xE000E100, 0xC00, nvic});
    p.push_back({"SCB", 0xE000ED00, 0x90, {{0x00, "CPUID"}, {0x04, "ICSR"}, {0x08, "VTOR"}, {0x0C, "AIRCR"},
                                           {0x10, "SCR"},   {0x14, "CCR"},  {0x18, "SHPR1"}, {0x1C, "SHPR2"},
                                           {0x20, "SHPR3"}, {0x24, "SHCSR"}, {0x28, "CFSR"}, {0x2C, "HFSR"}}});
    p.push_back({"SC", 0x400FC000, 0x4000, {{0x000, "FLASHCFG"}, {0x080, "PLL0CON"}, {0x084, "PLL0CFG"},
                                             {0x088, "PLL0STAT"}, {0x08C, "PLL0FEED"}, {0x0C0, "PCON"},
                                             {0x0C4, "PCONP"}, {0x104, "CCLKCFG"}, {0x10C, "CLKSRCSEL"},
                                             {0x1A0, "SCS"}, {0x1A8, "PCLKSEL0"}, {0x1AC, "PCLKSEL1"}}});
    std::vector<Name> pins;
    static const std::array<const char*, 11> pinsel = {"PINSEL0", "PINSEL1", "PINSEL2", "PINSEL3", "PINSEL4", "PINSEL5",
                                                       "PINSEL6", "PINSEL7", "PINSEL8", "PINSEL9", "PINSEL10"};
    static const std::array<const char*, 10> pinmode = {"PINMODE0", "PINMODE1", "PINMODE2", "PINMODE3", "PINMODE4",
                                                        "PINMODE5", "PINMODE6", "PINMODE7", "PINMODE8", "PINMODE9"};
    // PINSEL10 lands at 0x28 and PINMODE9 at 0x64, so the two runs of names don't collide.
    for (std::uint32_t i = 0; i < pinsel.size(); ++i) pins.push_back({4 * i, pinsel[i]});
    for (std::uint32_t i = 0; i < pinmode.size(); ++i) pins.push_back({0x40 + 4 * i, pinmode[i]});
    p.push_back({"PINCON", 0x4002C000, 0x4000, pins});
    static const char* gpio_names[] = {"GPIO0", "GPIO1", "GPIO2", "GPIO3", "GPIO4"};
    // Ports are 0x20 bytes apart: port 2 starts at 0x2009C040, which puts its FIOPIN at
    // 0x2009C054.
    for (std::uint32_t port = 0; port < 5; ++port)
      p.push_back({gpio_names[port], 0x2009C000 + 0x20 * port, 0x20,
                   {{0x00, "FIODIR"}, {0x10, "FIOMASK"}, {0x14, "FIOPIN"}, {0x18, "FIOSET"}, {0x1C, "FIOCLR"}}});
    p.push_back({"UART0", 0x4000C000, 0x4000, uart_registers(false)});
    p.push_back({"UART1", 0x40010000, 0x4000, uart_registers(true)});
    p.push_back({"UART2", 0x40098000, 0x4000, uart_registers(false)});
    p.push_back({"UART3", 0x4009C000, 0x4000, uart_registers(false)});
    return p;
  }();
  return t;
}

}  // namespace

std::vector<std::string> RegisterTrace::peripherals() {
  std::vector<std::string> out;
  for (const auto& p : table()) out.emplace_back(p.name);
  return out;
}

// An empty list traces everything: the flags start true and select() has nothing to do. With names
// given they start false and select() turns on the chosen ones.
RegisterTrace::RegisterTrace(Machine& m, const FirmwareImage& image, const std::vector<std::string>& only)
    : m_(m), tasks_(image), traced_(table().size(), only.empty()) {
  select(only);
}

// Gives tasks_ no image to find a kernel in; while tasks_ is empty, access() labels thread code
// "main".
RegisterTrace::RegisterTrace(Machine& m, const std::vector<std::string>& only) : m_(m), traced_(table().size(), only.empty()) {
  select(only);
}

// Matching is exact and case-sensitive, and a repeated name just sets its flag again.
void RegisterTrace::select(const std::vector<std::string>& only) {
  for (const auto& name : only) {
    bool found = false;
    for (std::size_t i = 0; i < table().size(); ++i) {
      // GPIO names all five ports at once.
      const std::string_view p = table()[i].name;
      // The search goes on after a match because "GPIO" has five entries to set, while "GPIO2"
      // sets one.
      if (p == name || (name == "GPIO" && p.substr(0, 4) == "GPIO")) {
        traced_[i] = true;
        found = true;
      }
    }
    if (!found) {
      std::string known;
      for (const auto& p : peripherals()) known += (known.empty() ? "" : ", ") + p;
      throw std::invalid_argument("no peripheral '" + name + "' (known: GPIO, " + known + ")");
    }
  }
}

// Fills name only when it returns true. Taking the array by reference keeps its length in the
// type, so sizeof below yields 48 and not a pointer's size.
bool RegisterTrace::traced_name(std::uint32_t address, char (&name)[48]) const {
  const Peripheral* block = nullptr;
  std::size_t index = 0;
  for (std::size_t i = 0; i < table().size(); ++i) {
    const auto& p = table()[i];
    // The lower bound is tested first, since the unsigned subtraction would wrap for an address
    // below base.
    if (address >= p.base && address - p.base < p.size) {
      block = &p;
      index = i;
      break;
    }
  }
  if (block == nullptr || !traced_[index]) return false;
  const std::uint32_t offset = address - block->base;
  const char* reg = nullptr;
  // Only an exact offset gets a register name: a byte access one past UART0's LSR is reported as
  // "UART0+0x015".
  for (const auto& r : block->registers)
    if (r.offset == offset) reg = r.name;
  if (reg != nullptr)
    std::snprintf(name, sizeof name, "%s.%s", block->name, reg);
  else
    std::snprintf(name, sizeof name, "%s+0x%03X", block->name, static_cast<unsigned>(offset));
  return true;
}

void RegisterTrace::host_access(bool write, std::uint32_t address, unsigned width, std::uint32_t value) {
  char name[48];
  if (!m_.tracing() || !traced_name(address, name)) return;
  // A handler takes precedence over the host task; "main" stands for neither.
  const char* task = m_.in_handler() ? "handler" : m_.host_task() != nullptr ? m_.host_task() : "main";
  char fields[192];
  std::snprintf(fields, sizeof fields, "\"op\":\"%s\",\"name\":\"%s\",\"address\":%u,\"size\":%u,\"value\":%u,\"task\":\"%s\"",
                write ? "write" : "read", name, address, width, value, task);
  m_.trace("register", fields);
}

void RegisterTrace::access(bool write, std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc,
                           CoreAccess& core) {
  char name[48];
  if (!m_.tracing() || !traced_name(address, name)) return;
  std::string task = "main";
  // Checked before the stack selection, so a handler is not charged to the task it interrupted.
  if (core.in_handler()) {
    task = "handler";
  } else if ((core.read_register(CoreRegister::Control) & 2u) != 0) {  // tasks run on the process stack
    const auto read = [&core](std::uint32_t a, std::span<std::uint8_t> out) { return core.read_memory(a, out); };
    // A result of 0 means no task is known, for instance before the scheduler runs, and the label
    // stays "main".
    if (const std::uint32_t tcb = tasks_ ? tasks_->current(read) : 0u; tcb != 0) {
      std::array<std::uint8_t, 16> bytes{};
      // From here a failed read of the name leaves the label empty, which differs from "main".
      task.clear();
      if (read(tcb + 52, bytes))
        for (const std::uint8_t c : bytes) {
          if (c == 0) break;
          // Quotes and backslashes become '?' too, because the label goes into a JSON string
          // without escaping.
          task.push_back(c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '?');
        }
    }
  }
  // The longest record needs 169 characters: a 47-character name, a 16-character task and four
  // ten-digit numbers.
  char fields[192];
  std::snprintf(fields, sizeof fields,
                "\"op\":\"%s\",\"name\":\"%s\",\"address\":%u,\"size\":%u,\"value\":%u,\"pc\":%u,\"task\":\"%s\"",
                write ? "write" : "read", name, address, size, value, pc, task.c_str());
  m_.trace("register", fields);
}

}  // namespace sim::cpu
