// The start-up console log with the Wi-Fi module model on port 0, from power-on to the
// end of the HTTP client set-up, in a child process (a power-on is a fresh process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LPC17xx.h"
#include "firmware_settings.h"
#include "power_on.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "sim/wifly/wifly_module.h"

// Powers on the firmware with the board, console and Wi-Fi module models attached, then compares
// the console text piece by piece. start_up_console runs the child; shortly before the end time
// report_console hands the received text over as reports, which the parent joins into one string.
// pieces then cuts that string at known headings, so that both the order and the exact content can
// be checked.
int rover_firmware_main(void);

namespace {

using rover::test::kMs;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr sim::Nanos kEnd = 20'000 * kMs;  // well past the set-up, which takes about 15 s

// Lets report_console, a plain function scheduled with a null context, reach the console that
// lives inside the power-on lambda. It must be set before the firmware starts.
sim::ConsoleTerminal* g_console = nullptr;

void report_console(void*, std::uint64_t) {
  // One report per console line; the parent joins them again.
  const std::string& text = g_console->received();
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    rover::test::report(std::string_view(text).substr(start, nl - start));
  }
  // The rest after the last newline is reported even when empty: "a\n" gives "a" and "", which
  // join back to "a\n".
  rover::test::report(std::string_view(text).substr(start));
}

std::string start_up_console(std::uint64_t seed) {
  auto options = rover::test::ends_at(kEnd).without_trace().without_system_control();  // the board maps it
  options.seed = seed;
  const auto result = rover::test::power_on(options, [] {
    sim::Board board;
    sim::ConsoleTerminal console;
    sim::wifly::WiflyModule module{sim::wifly::WiflyModuleConfig{}};
    board.attach(3, console);
    board.attach(0, module);
    board.attach_pin(0, 22, module);
    g_console = &console;
    // One millisecond before the end, while the child can still report and the console object is
    // still in scope.
    board.machine().schedule_at(kEnd - 1 * kMs, &report_console, nullptr);
    SystemInit();
    rover_firmware_main();
  });
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(result.reached_end_time()) << result.describe();
  std::string text;
  for (std::size_t i = 0; i < result.reports.size(); ++i) text += (i == 0 ? "" : "\n") + result.reports[i];
  return text;
}

// Cuts `text` at each occurrence of the heads, in order of appearance.
std::vector<std::string> pieces(const std::string& text, const std::vector<std::string>& heads) {
  std::vector<std::size_t> starts;
  for (const auto& head : heads) {
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) starts.push_back(at);
  }
  // Positions were collected head by head, so they need sorting to follow the text.
  std::sort(starts.begin(), starts.end());
  std::vector<std::string> out;
  // Text before the first head becomes a piece of its own, and so does a text without heads.
  // Cutting "xAyB" at A and B gives "x", "Ay", "B".
  if (starts.empty() || starts.front() != 0) out.push_back(text.substr(0, starts.empty() ? text.npos : starts.front()));
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    out.push_back(text.substr(starts[i], end - starts[i]));
  }
  return out;
}

TEST(WiflyStartUp, TheConsoleShowsTheStartUpInItsOrderWithNothingBetween) {
  const std::string console = start_up_console(1);
  const std::string reply = "******** LOG Respuesta WiFly ******** : Hemos recibido ";
  const std::string http = "\r\n********** Comandos GET via http **********\r\n";
  const auto parts = pieces(console, {"********** ARRANQUE", "Realizamos reset", "wifly-GSX Ver ", reply, http});
  // One each of the banner, reset and version pieces, three replies, the HTTP heading and five
  // more replies make 12. Stray output either adds a piece or lengthens the one before it.
  ASSERT_EQ(parts.size(), 12u) << console;
  EXPECT_EQ(parts[0], "********** ARRANQUE DEL SISTEMA **********\r\n");
  EXPECT_EQ(parts[1], "Realizamos reset al Wifly: \r\n");
  EXPECT_EQ(parts[2], "wifly-GSX Ver 4.00 Build r1050, Dec 21 2026 on RN-131C\r\nMAC Addr=00:06:66:50:1a:2b\r\n*READY*\r\n");
  EXPECT_EQ(parts[3], reply + "5 chars con: CMD\r\n \n") << "after $$$";
  EXPECT_EQ(parts[4], reply + "8 chars con: ******** \n") << "after the passphrase, the mask alone";
  EXPECT_THAT(parts[5], HasSubstr("chars con: join " ROVER_SETTING_WIFI_SSID "\r\n"));
  EXPECT_THAT(parts[5], HasSubstr("Associated!")) << "the model's network is the build's";
  EXPECT_EQ(parts[6], http);
  for (int i = 7; i < 12; ++i) {
    EXPECT_THAT(parts[static_cast<std::size_t>(i)], testing::StartsWith(reply));
    EXPECT_THAT(parts[static_cast<std::size_t>(i)], testing::EndsWith("AOK\r\n<4.00>  \n"));
  }
  EXPECT_THAT(console, Not(HasSubstr(ROVER_SETTING_WPA_PASSPHRASE)));
}

TEST(WiflyStartUp, TheSameSeedGivesTheSameConsole) { EXPECT_EQ(start_up_console(7), start_up_console(7)); }

}  // namespace
