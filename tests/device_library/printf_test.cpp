// Console output on port 3 against the chip model and the console terminal; the last case
// runs the scheduler, in a child process of its own since the scheduler never returns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "printf.h"
#include "semphr.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "task.h"
#include "uart.h"

namespace {

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    UART3Count = 0;
    UART3TxEmpty = 1;
    SystemInit();
    board.attach(3, terminal);
    ASSERT_EQ(PrintInit(3, 115200), 0u);
    ASSERT_NE(xMutexPrint, nullptr);
  }
  // Lets the last byte finish its frame.
  void drain() { scope.get().run_until(scope.get().now() + 100'000); }
  bool mutex_free() {
    if (xSemaphoreTake(xMutexPrint, 0) != pdTRUE) return false;
    xSemaphoreGive(xMutexPrint);
    return true;
  }

  sim::MachineScope scope;
  sim::Board board{scope.get()};
  sim::ConsoleTerminal terminal;
};

TEST_F(Console, TextsGoOutExactlyAsWritten) {
  struct Case {
    std::string text;
  };
  const Case cases[] = {{""}, {"Fin control cobertua"}, {"uno\n"}, {"\r\ndos\r\n"}, {std::string(319, 'x')}};
  for (const Case& c : cases) {
    terminal.clear();
    UART3Count = 17;
    EXPECT_EQ(PrintText(3, c.text.c_str()), 0u);
    drain();
    EXPECT_EQ(terminal.received(), c.text);
    EXPECT_EQ(UART3Count, 0u);
    EXPECT_TRUE(mutex_free());
  }
}

TEST_F(Console, ATextOf319CharactersInA320CharacterBufferGoesOutWhole) {
  char buffer[320];
  std::memset(buffer, 'a', 319);
  buffer[319] = '\0';
  PrintText(3, buffer);
  drain();
  EXPECT_EQ(terminal.received(), std::string(319, 'a'));
}

TEST_F(Console, AnotherPortSendsNothingButStillResetsTheConsoleCount) {
  UART3Count = 5;
  EXPECT_EQ(PrintText(2, "nada"), 0u);
  drain();
  EXPECT_EQ(terminal.received(), "");
  EXPECT_EQ(UART3Count, 0u);
  EXPECT_TRUE(mutex_free());
}

TEST_F(Console, TypedCharactersAreStoredAndEachPrintResetsTheCount) {
  terminal.type("abc");
  scope.get().run_until(terminal.line()->idle_at());
  EXPECT_EQ(UART3Count, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(const_cast<const uint8_t*>(UART3Buffer)), 3), "abc");
  PrintText(3, "ok\r\n");
  EXPECT_EQ(UART3Count, 0u);
}

// Two tasks print long texts over and over; the one of higher priority wakes every tick,
// preempting the other in the middle of its text. The terminal must show whole texts.
constexpr std::size_t kTextLength = 60;
const std::string kLow = std::string(kTextLength - 2, 'L') + "\r\n";
const std::string kHigh = std::string(kTextLength - 2, 'H') + "\r\n";

void PrintLow(void*) {
  for (;;) PrintText(3, kLow.c_str());
}

void PrintHigh(void*) {
  for (;;) {
    PrintText(3, kHigh.c_str());
    vTaskDelay(1);
  }
}

bool WholeTexts(const std::string& out, std::string& why) {
  std::size_t highs = 0, lows = 0;
  for (std::size_t i = 0; i + kTextLength <= out.size(); i += kTextLength) {
    const std::string piece = out.substr(i, kTextLength);
    if (piece == kLow) {
      ++lows;
    } else if (piece == kHigh) {
      ++highs;
    } else {
      why = "mixed text at offset " + std::to_string(i) + ": " + piece;
      return false;
    }
  }
  if (highs < 5 || lows < 5) {
    why = "too few texts: " + std::to_string(highs) + " high, " + std::to_string(lows) + " low";
    return false;
  }
  return true;
}

TEST_F(Console, TwoTasksPrintingAtOnceShowWholeTextsOneAfterTheOther) {
  EXPECT_EXIT(
      {
        scope.get().set_end_time(scope.get().now() + 60'000'000);  // 60 ms: ten texts and their polls
        scope.get().set_on_end([this] {
          std::string why;
          const bool ok = WholeTexts(terminal.received(), why);
          if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
          std::fflush(nullptr);
          std::_Exit(ok ? 0 : 1);
        });
        xTaskCreate(PrintLow, reinterpret_cast<const signed char*>("Low"), 240, nullptr, 1, nullptr);
        xTaskCreate(PrintHigh, reinterpret_cast<const signed char*>("High"), 240, nullptr, 2, nullptr);
        vTaskStartScheduler();
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
