// Power-on to the end of main's start-up sequence, in a child process since a power-on
// is a fresh process: the clock set-up, then main's steps in their order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "printf.h"
#include "queue.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "uart.h"

int rover_firmware_main(void);
extern int LimitRssi;
extern int Rssi;
extern xQueueHandle xQueue;

namespace {

// Runs the firmware from reset for `duration` of virtual time; `check` then says what is
// wrong (empty: nothing) and the child exits 0 or 1 after printing it.
template <typename Check>
[[noreturn]] void BootAndCheck(sim::Nanos duration, Check check) {
  sim::Board board;
  sim::ConsoleTerminal console;
  board.attach(3, console);
  sim::Machine& m = board.machine();
  m.set_end_time(duration);
  m.set_on_end([&] {
    const std::string why = check(board, console);
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(nullptr);
    std::_Exit(why.empty() ? 0 : 1);
  });
  SystemInit();
  rover_firmware_main();
  std::_Exit(2);
}

// By 20 s main's whole start-up (module dialogues with nobody on the line) is over and
// the tasks run; what main set up stays as it left it.
TEST(Boot, MainCreatesTheQueueOpensTheConsoleAndSetsTheThreshold) {
  EXPECT_EXIT(BootAndCheck(20'000'000'000,
                           [](sim::Board& board, sim::ConsoleTerminal& console) -> std::string {
                             if (xQueue == nullptr) return "no command queue";
                             if (uxQueueMessagesWaiting(xQueue) != 0) return "the queue is not empty";
                             if (xMutexPrint == nullptr) return "no console mutex";
                             if (LimitRssi != -50) return "LimitRssi is " + std::to_string(LimitRssi);
                             if (Rssi != 0) return "Rssi is " + std::to_string(Rssi);
                             if (console.received().rfind("********** ARRANQUE DEL SISTEMA **********\r\n", 0) != 0)
                               return "the console does not begin with the start-up banner: " + console.received();
                             sim::Uart& console_port = board.uart(3);
                             // 115200 as DL 10, DIVADDVAL 5, MULVAL 14: 115131.6 baud, -0.06 %.
                             if (console_port.divisor() != 10 || console_port.divaddval() != 5 ||
                                 console_port.mulval() != 14 || console_port.lcr() != 0x03 || console_port.ier() != 7)
                               return "port 3 is not open at 115200 baud";
                             if (!board.machine().irq_enabled(UART3_IRQn)) return "UART3 interrupt not enabled";
                             // The clock set-up first, then the console's power bit, and nothing else.
                             const auto& writes = board.clock_power().writes();
                             if (writes.size() < 2 || writes.front().reg != "FLASHCFG") return "SystemInit did not run first";
                             const auto& last = writes.back();
                             if (last.reg != "PCONP" || last.value != (0x042887DEu | 0x02000000u))
                               return "the last clock or power write is not UART3's power";
                             if (writes[writes.size() - 2].reg != "CLKOUTCFG") return "something wrote between";
                             return "";
                           }),
              ::testing::ExitedWithCode(0), "");
}

TEST(Boot, TheRunEndsAtItsSetDuration) {
  EXPECT_EXIT(BootAndCheck(3'000'000'000,
                           [](sim::Board& board, sim::ConsoleTerminal&) -> std::string {
                             return board.machine().now() == 3'000'000'000u ? "" : "the run ended early";
                           }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
