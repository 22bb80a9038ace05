// The telemetry service client against the chip model, with a scripted module on port 0
// and the console on port 3. Every case is a power-on of its own: the console and the
// module's port are opened as main does, then one client operation runs.
#include "ostrand.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LPC17xx.h"
#include "ostrand_scripted_module.h"
#include "platform_spin.h"
#include "power_on.h"
#include "printf.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "telvora.h"
#include "wifly.h"

namespace {

using ostrand_test::ScriptedModule;
using rover::test::kMs;

constexpr sim::Nanos kEnoughTime = 60'000 * kMs;
// What the module passes on after "open" before the service's own answer starts.
const std::string kOpenPrefix = "open\r\nConnect to 10.0.0.9:80\r\n<4.00> *OPEN*";
const std::string kHttpHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kClose = "*CLOS*";

// One power-on: the chip with `module` on port 0, the console and the module's port
// opened, then `operation`. Reports "result=<r>", "end=<t>" and the console text.
rover::test::PowerOnResult RunClient(const std::function<void(ScriptedModule&)>& script,
                                     const std::function<long()>& operation) {
  rover::test::PowerOnOptions options;
  options.end_time = kEnoughTime;
  options.system_control = false;  // the board maps its own
  options.trace_events = {"uart"};
  return rover::test::power_on(options, [&] {
    sim::Board board(sim::machine());
    SystemInit();  // the 25 MHz peripheral clock the ports' divisors are computed for
    sim::ConsoleTerminal console;
    ScriptedModule module;
    script(module);
    board.attach(3, console);
    board.attach(0, module);
    PrintInit(3, 115200);
    WiflyInit(0, 9600);
    console.clear();
    const long result = operation();
    const sim::Nanos end = sim::machine().now();
    // The last console bytes are still on the line when the operation returns.
    PlatformSpin(10 * 7140);
    rover::test::report("result=" + std::to_string(result));
    rover::test::report("end=" + std::to_string(end));
    rover::test::report("console=" + console.received());
    for (const std::string& line : module.lines()) rover::test::report("line=" + line);
  });
}

std::vector<std::string> WithPrefix(const rover::test::PowerOnResult& r, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : r.reports)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

std::string Console(const rover::test::PowerOnResult& r) {
  const auto c = WithPrefix(r, "console=");
  return c.empty() ? std::string() : c.front();
}

// The reply text with the value text placed 26 characters after the first "Ca".
std::string ValueAfterMarker(const std::string& value_text) {
  return kHttpHead + "Ca" + std::string(24, '-') + value_text;
}

struct ParseCase {
  const char* name;
  std::string body;  // the service's answer after the status line and headers
  long expected;
  std::string expected_log;  // as the report escapes it
};

class OstrandGetDatoTest : public testing::TestWithParam<ParseCase> {};

TEST_P(OstrandGetDatoTest, ReadsTheValueTwentySixCharactersAfterTheMarker) {
  const ParseCase& c = GetParam();
  const auto r = RunClient(
      [&](ScriptedModule& m) {
        m.answer("open", kOpenPrefix + c.body);
        m.answer("$$$", "CMD\r\n");
      },
      [] { return OstrandGetDato(); });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  EXPECT_EQ(WithPrefix(r, "result="), std::vector<std::string>{std::to_string(c.expected)});
  EXPECT_NE(Console(r).find(c.expected_log), std::string::npos) << Console(r);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, OstrandGetDatoTest,
    testing::Values(
        // name, answer after the headers, value, its log line
        ParseCase{"ValueBeforeCloseNotice", ValueAfterMarker("17") + kClose, 17, "El dato recibido es: 17 \\n"},
        ParseCase{"ValueThenBlankAndText", ValueAfterMarker("17 grados hoy") + kClose, 17,
                  "El dato recibido es: 17 \\n"},
        ParseCase{"LeadingBlank", ValueAfterMarker(" 17") + kClose, 17, "El dato recibido es: 17 \\n"},
        ParseCase{"NegativeValue", ValueAfterMarker("-41") + kClose, -41, "El dato recibido es: -41 \\n"},
        ParseCase{"ValueTooLargeForAnInt", ValueAfterMarker("99999999999") + kClose, 2147483647,
                  "El dato recibido es: 2147483647 \\n"},
        ParseCase{"ValueTextBeginsWithC", ValueAfterMarker("C17") + kClose, 0, "El dato recibido es: 0 \\n"},
        ParseCase{"MarkerAmongTheLast26", kHttpHead + "Ca" + std::string(23, '-') + "7", 0,
                  "El dato recibido es: 0 \\n"},
        ParseCase{"TwoMarkersTakesTheFirst", ValueAfterMarker("5") + " Ca" + std::string(24, '-') + "9" + kClose, 5,
                  "El dato recibido es: 5 \\n"},
        ParseCase{"NoMarker", kHttpHead + "sin marca 17" + kClose, 0,
                  "No hemos recibido ningun dato, devolvemos: 0 \\n"},
        ParseCase{"NoAnswerAtAll", "", 0, "No hemos recibido ningun dato, devolvemos: 0 \\n"}),
    [](const testing::TestParamInfo<ParseCase>& param_info) { return std::string(param_info.param.name); });

// The fetch prints five lines, the value line right after the capture of the answer.
TEST(OstrandGetDatoTest, RunsTheFiveStepsOfAnExchange) {
  const auto r = RunClient(
      [](ScriptedModule& m) {
        m.answer("set com remote GET$/rest/feed", "AOK\r\n<4.00> ");
        m.answer("open", kOpenPrefix + ValueAfterMarker("3") + kClose);
        m.answer("$$$", "CMD\r\n");
      },
      [] { return OstrandGetDato(); });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  EXPECT_EQ(WithPrefix(r, "line="), (std::vector<std::string>{"set com remote GET$/rest/feed", "open", "$$$"}));
  const std::string console = Console(r);
  const std::string expected_end =
      "El dato recibido es: 3 \\n"
      "\r\\n********** Entrando en modo comando.... **********\r\\n"
      "hemos recibido 5 chars con: CMD\r\\n \\n";
  EXPECT_TRUE(console.starts_with("hemos recibido 12 chars con: AOK\r\\n<4.00>  \\nhemos recibido ")) << console;
  EXPECT_TRUE(console.ends_with(expected_end)) << console;
}

TEST(OstrandSendDatoTest, ReportsTheSignedValueWithNodeAndAddress) {
  const auto r = RunClient([](ScriptedModule& m) { m.answer("$$$", "CMD\r\n"); },
                           [] { return static_cast<long>(OstrandSendDato(static_cast<uint32_t>(-5))); });
  ASSERT_TRUE(r.body_returned()) << r.describe();
  EXPECT_EQ(WithPrefix(r, "result="), std::vector<std::string>{"0"});
  EXPECT_EQ(WithPrefix(r, "line="),
            (std::vector<std::string>{"set com remote GET$/rest/stats?nid=" OSTRAND_NID "&ip=" OSTRAND_IP
                                      "&app=qeltun&data=-5",
                                      "open", "$$$"}));
  // Port 0 carries the command with its CR LF, then "open" CR LF, then "$$$" alone.
  std::string sent;
  for (const auto& rec : r.records("uart"))
    if (rec.fields.starts_with("\"port\":0,\"dir\":\"tx\""))
      sent += static_cast<char>(std::stoi(rec.fields.substr(rec.fields.find("\"byte\":") + 7)));
  EXPECT_TRUE(sent.ends_with("&app=qeltun&data=-5\r\nopen\r\n$$$")) << sent;
  // Three capture lines and the banner, the banner before "$$$".
  const std::string console = Console(r);
  EXPECT_EQ(console,
            "hemos recibido 0 chars con:  \\nhemos recibido 0 chars con:  \\n"
            "\r\\n********** Entrando en modo comando.... **********\r\\n"
            "hemos recibido 5 chars con: CMD\r\\n \\n");
}

// The set-up is the coverage server client's, byte for byte and nanosecond for
// nanosecond on both lines.
TEST(OstrandConfigTest, SendsTheSameCommandsWithTheSameWaitsAsTheCoverageClient) {
  const auto script = [](ScriptedModule& m) {
    for (const char* setting : {"set ip proto 18", "set dns name telemetria.example.org", "set ip host 0",
                                "set ip remote 8081", "set option format 1"})
      m.answer(setting, "AOK\r\n<4.00> ");
  };
  static char dnsname[] = "telemetria.example.org";
  const auto telvora = RunClient(script, [] { return static_cast<long>(TelvoraConfig(dnsname, 8081)); });
  const auto ostrand = RunClient(script, [] { return static_cast<long>(OstrandConfig(dnsname, 8081)); });
  ASSERT_TRUE(telvora.body_returned()) << telvora.describe();
  ASSERT_TRUE(ostrand.body_returned()) << ostrand.describe();

  EXPECT_EQ(WithPrefix(ostrand, "line="),
            (std::vector<std::string>{"set ip proto 18", "set dns name telemetria.example.org", "set ip host 0",
                                      "set ip remote 8081", "set option format 1"}));
  EXPECT_EQ(ostrand.trace_text, telvora.trace_text) << "port 0 and console bytes and their virtual times";
  EXPECT_EQ(ostrand.reports, telvora.reports);
  EXPECT_FALSE(ostrand.records("uart").empty());
  EXPECT_TRUE(Console(ostrand).starts_with("\r\\n********** Comandos GET via http **********\r\\n")) << Console(ostrand);
}

}  // namespace
