// The stop on a register a model does not have, or not that way: one form for every
// peripheral, naming the access (and the register where the model knows it) and the
// register's absolute address.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/chip/board.h"
#include "sim/core/bus.h"

namespace {

// Makes single register accesses on a simulated board and expects each to end the process with
// exit code 3 and a message on standard error. A table drives the word accesses, and a second test
// makes a halfword read. The machine and board are built inside the death-test statement, so the
// exit ends only the child process and no state passes between accesses.
struct Case {
  std::uint32_t address;
  bool write;
  // A regular expression searched for in the child's standard error, hence the escaped
  // parentheses; other text around the match is accepted.
  const char* expected;
};

TEST(UnmodelledRegister, EveryModelNamesTheAccessAndTheAbsoluteAddress) {
  const Case cases[] = {
      {0x4000C018, false, "UART0: read of an unmodelled register \\(address 0x4000C018\\)"},
      {0x4000C018, true, "UART0: write to an unmodelled register \\(address 0x4000C018\\)"},
      {0x2009C004, false, "GPIO: read of an unmodelled register \\(address 0x2009C004\\)"},
      {0x2009C024, true, "GPIO: write to an unmodelled register \\(address 0x2009C024\\)"},
      {0x400FC0C0, true, "SC: write to an unmodelled register \\(address 0x400FC0C0\\)"},
      {0x400FC1C0, false, "SC: read of an unmodelled register \\(address 0x400FC1C0\\)"},
      {0x400FC088, true, "SC: write to the read-only PLL0STAT \\(address 0x400FC088\\)"},
      {0x400FC08C, false, "SC: read of the write-only PLL0FEED \\(address 0x400FC08C\\)"},
      {0x4002C080, false, "PINCON: read of an unmodelled register \\(address 0x4002C080\\)"},
      {0x4002C080, true, "PINCON: write to an unmodelled register \\(address 0x4002C080\\)"},
      {0xE000ED30, false, "SCS: read of DFSR \\(address 0xE000ED30\\)"},
      {0xE000ED30, true, "SCS: write to DFSR \\(address 0xE000ED30\\)"},
  };
  for (const Case& c : cases) {
    // A crash by signal or another exit code fails the row, but the loop still goes on to the
    // rest.
    EXPECT_EXIT(
        {
          sim::MachineScope scope;
          sim::Board board{scope.get()};
          if (c.write)
            sim::bus_write(c.address, 0, 4);
          else
            sim::bus_read(c.address, 4);
        },
        ::testing::ExitedWithCode(3), c.expected)
        << std::hex << c.address << (c.write ? " write" : " read");
  }
}

TEST(UnmodelledRegister, ANarrowAccessNamesTheRegisterWhereTheModelKnowsIt) {
  // The address is word-aligned, so the 2-byte width is what the expected message objects to.
  EXPECT_EXIT(
      {
        sim::MachineScope scope;
        sim::Board board{scope.get()};
        sim::bus_read(0x400FC0C4, 2);
      },
      ::testing::ExitedWithCode(3), "SC: read narrower than a word of PCONP \\(address 0x400FC0C4\\)");
}

}  // namespace
