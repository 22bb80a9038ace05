// The coverage server client's exchanges on port 0: the three transmissions and their
// windows, the fetch's parse of the code after the first "1>", and the console lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/command_code.h"
#include "protocol/command_page.h"
#include "protocol/report_targets.h"
#include "telvora.h"
#include "wifly_fixture.h"

namespace wifly_test {
namespace {

using ::testing::HasSubstr;

// Printed before the "$$$" that ends an exchange, so the tests use it to fix where the lines
// before it stop.
constexpr char kBanner[] = "\r\n********** Entrando en modo comando.... **********\r\n";

class TelvoraTest : public WiflyDriverTest {
 protected:
  // The base set-up comes first: it starts the chip and the console, and plug() then opens port 0
  // with the module on it.
  void SetUp() override {
    WiflyDriverTest::SetUp();
    plug(module_);
  }
  // The module answers like the real one: the path command, "open" with the server's
  // answer, and "$$$".
  void serve(const std::string& first_command, const std::string& answer) {
    module_.reply(first_command, "AOK\r\n<4.00> ");
    // The server's text is wrapped as the module passes it on, between the opening and closing
    // notices, so a parser sees those as well as the page.
    module_.reply("open", "Connect to 127.0.0.1:80\r\n<4.00> *OPEN*" + answer + "*CLOS*", 40 * kMs);
    module_.reply("$$$", "CMD\r\n", 250 * kMs);
  }
  // Reads the console after the last bytes have had time to leave the port.
  std::string after_delay() {
    WiflyDelayMs(10);
    return console();
  }
  ScriptedModule module_;
};

// The path comes from the shared protocol header, so the expected command follows that definition.
const std::string kFetch = "set com remote GET$" + protocol::command_page_target();

TEST_F(TelvoraTest, FetchSendsPathOpenAndDollarsWithTheirWindows) {
  serve(kFetch, "HTTP/1.0 200 OK\r\n\r\n<p>" ROVER_PROTOCOL_COMMAND_MARKER "3</p>");
  // Drops earlier transmissions so that the three indexes below belong to this fetch.
  tap_.list.clear();
  EXPECT_EQ(TelvoraGetDato(), 3);
  const auto& sent = tap_.list;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, kFetch + "\r\n");
  EXPECT_EQ(sent[1].bytes, "open\r\n");
  EXPECT_EQ(sent[2].bytes, "$$$");
  // The first window lasts 1 s and the one after "open" 10 s. The 20 ms allowed on top cover the
  // log lines printed between the sends.
  EXPECT_GE(sent[1].t - sent[0].end, 1000 * kMs);
  EXPECT_LT(sent[1].t - sent[0].end, 1020 * kMs);
  EXPECT_GE(sent[2].t - sent[1].end, 10000 * kMs);
  EXPECT_LT(sent[2].t - sent[1].end, 10020 * kMs);
  const std::string open_capture =
      "Connect to 127.0.0.1:80\r\n<4.00> *OPEN*HTTP/1.0 200 OK\r\n\r\n<p>" ROVER_PROTOCOL_COMMAND_MARKER "3</p>*CLOS*";
  // The value's line stands before the banner and the "CMD" line: the number is taken from the
  // capture before the next window fills the buffer again.
  EXPECT_EQ(after_delay(), "hemos recibido 12 chars con: AOK\r\n<4.00>  \n"
                           "hemos recibido " + std::to_string(open_capture.size()) + " chars con: " + open_capture +
                               " \n"
                               "El dato recibido es: 3 \n" +
                               kBanner + "hemos recibido 5 chars con: CMD\r\n \n");
}

// The body is what the server returns; the code and the console line are what the fetch must make
// of it.
struct FetchCase {
  const char* name;
  std::string body;
  long code;
  std::string line;  // the console line that tells the value
};

class TelvoraFetchTest : public TelvoraTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(TelvoraFetchTest, TakesTheNumberRightAfterTheFirstMarker) {
  const FetchCase& c = GetParam();
  serve(kFetch, c.body);
  EXPECT_EQ(TelvoraGetDato(), c.code);
  const std::string log = after_delay();
  // The leading " \n" is the end of the capture's log line and the banner follows directly, so no
  // other line can stand beside the value's.
  EXPECT_THAT(log, HasSubstr(" \n" + c.line + kBanner));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelvoraFetchTest,
    ::testing::Values(
        FetchCase{"three", "<p>" ROVER_PROTOCOL_COMMAND_MARKER "3</p>", 3, "El dato recibido es: 3 \n"},
        FetchCase{"the_web_applications_page", "HTTP/1.1 200 OK\r\n\r\n" + protocol::command_page(4), 4,
                  "El dato recibido es: 4 \n"},
        FetchCase{"the_web_applications_page_without_code",
                  "HTTP/1.1 200 OK\r\n\r\n" + protocol::command_page(std::nullopt), TelvoraSinDato,
                  "No hemos recibido ningun dato \n"},
        FetchCase{"minus_one", ROVER_PROTOCOL_COMMAND_MARKER "-1", -1, "El dato recibido es: -1 \n"},
        FetchCase{"blank_then_two", ROVER_PROTOCOL_COMMAND_MARKER " 2", 2, "El dato recibido es: 2 \n"},
        FetchCase{"letter", ROVER_PROTOCOL_COMMAND_MARKER "x", 0, "El dato recibido es: 0 \n"},
        FetchCase{"first_of_two", ROVER_PROTOCOL_COMMAND_MARKER "4 and " ROVER_PROTOCOL_COMMAND_MARKER "2", 4,
                  "El dato recibido es: 4 \n"},
        // Beyond an int: saturates rather than being undefined.
        FetchCase{"too_large", ROVER_PROTOCOL_COMMAND_MARKER "99999999999", 2147483647,
                  "El dato recibido es: 2147483647 \n"},
        FetchCase{"too_small", ROVER_PROTOCOL_COMMAND_MARKER "-99999999999", -2147483647 - 1,
                  "El dato recibido es: -2147483648 \n"},
        FetchCase{"marker_at_the_end", "HTTP/1.0 200 OK\r\n\r\n" ROVER_PROTOCOL_COMMAND_MARKER, 0,
                  "El dato recibido es: 0 \n"},
        FetchCase{"no_marker", "HTTP/1.0 404 Not Found\r\n\r\n", TelvoraSinDato, "No hemos recibido ningun dato \n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// No answers are registered, so all three windows run out empty. The dialogue still goes through
// to "$$$", and the two blanks in each line surround an empty text.
TEST_F(TelvoraTest, FetchWithNoAnswerAtAllMovesNothing) {
  EXPECT_EQ(TelvoraGetDato(), TelvoraSinDato);
  EXPECT_EQ(after_delay(), "hemos recibido 0 chars con:  \nhemos recibido 0 chars con:  \n"
                           "No hemos recibido ningun dato \n" +
                               std::string(kBanner) + "hemos recibido 0 chars con:  \n");
}

TEST_F(TelvoraTest, ALongAnswerIsLoggedWhole) {
  // With 38 characters before the page and 9 after it, the capture has 317 bytes, and its log line
  // is longer than 320.
  const std::string page(270, 'p');
  serve(kFetch, page + ROVER_PROTOCOL_COMMAND_MARKER "2");
  EXPECT_EQ(TelvoraGetDato(), 2);
  const std::string capture =
      "Connect to 127.0.0.1:80\r\n<4.00> *OPEN*" + page + ROVER_PROTOCOL_COMMAND_MARKER "2*CLOS*";
  // At 320 bytes the count would wrap to 0 and the comparison below would test something else.
  ASSERT_LT(capture.size(), 320u);
  EXPECT_THAT(after_delay(), HasSubstr("hemos recibido " + std::to_string(capture.size()) + " chars con: " + capture + " \n"));
}

// The flag picks which of the two report calls runs; the value is unsigned because that is how the
// calls take it.
struct ReportCase {
  const char* name;
  bool rssi;
  std::uint32_t value;
  std::string first_command;
};

class TelvoraReportTest : public TelvoraTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(TelvoraReportTest, SendsThePathWithTheSignedValueAndPrintsFourLines) {
  const ReportCase& c = GetParam();
  serve(c.first_command, "HTTP/1.1 200 OK\r\n\r\n" + std::string(protocol::kReportAnswerLine));
  tap_.list.clear();
  // The result is 0 for both kinds of report.
  EXPECT_EQ(c.rssi ? TelvoraSendRssi(c.value) : TelvoraSendStatus(c.value), 0u);
  ASSERT_EQ(tap_.list.size(), 3u);
  EXPECT_EQ(tap_.list[0].bytes, c.first_command + "\r\n");
  EXPECT_EQ(tap_.list[1].bytes, "open\r\n");
  EXPECT_EQ(tap_.list[2].bytes, "$$$");
  const std::string log = after_delay();
  std::size_t lines = 0;
  // Counts the log lines, one per window; with the banner they make the four lines of the test's
  // name.
  for (std::size_t at = log.find("hemos recibido"); at != std::string::npos; at = log.find("hemos recibido", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_THAT(log, HasSubstr(std::string(" \n") + kBanner + "hemos recibido 5 chars con: CMD\r\n \n"));
  // A report does not look for a number in the answer, so no value line may appear.
  EXPECT_EQ(log.find("El dato"), std::string::npos);
}

// -62 is passed as its unsigned bit pattern and must stand in the path as a negative number again.
INSTANTIATE_TEST_SUITE_P(Cases, TelvoraReportTest,
                         ::testing::Values(ReportCase{"rssi", true, static_cast<std::uint32_t>(-62),
                                                      "set com remote GET$" + protocol::rssi_report_target(-62)},
                                           ReportCase{"status", false, 4,
                                                      "set com remote GET$" + protocol::status_report_target(4)}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TelvoraTest, ConfigSendsTheFiveSettingsEachWithAWindowAndALogLine) {
  // Registered without CR LF, as the module looks them up. The answers are all alike, so the
  // expected log is one line repeated.
  for (const char* c : {"set ip proto 18", "set dns name rover-web.local", "set ip host 0", "set ip remote 80",
                        "set option format 1"}) {
    module_.reply(c, "AOK\r\n<4.00> ");
  }
  // A named string, because the call takes a writable pointer to the name.
  std::string name = "rover-web.local";
  tap_.list.clear();
  EXPECT_EQ(TelvoraConfig(name.data(), 80), 0u);
  std::vector<std::string> sent;
  for (const auto& t : tap_.list) sent.push_back(t.bytes);
  // Comparing the whole list fixes the order and shows that no "$$$" or "open" is sent in between.
  EXPECT_EQ(sent, (std::vector<std::string>{"set ip proto 18\r\n", "set dns name rover-web.local\r\n",
                                            "set ip host 0\r\n", "set ip remote 80\r\n", "set option format 1\r\n"}));
  // Starts at 1 because a gap needs a transmission before it; the fifth window is covered by its
  // log line.
  for (std::size_t i = 1; i < tap_.list.size(); ++i) EXPECT_GE(tap_.list[i].t - tap_.list[i - 1].end, 1000 * kMs);
  std::string expected = "\r\n********** Comandos GET via http **********\r\n";
  // The heading is printed once and then each of the five settings adds one line.
  for (int i = 0; i < 5; ++i) {
    expected += "******** LOG Respuesta WiFly ******** : Hemos recibido 12 chars con: AOK\r\n<4.00>  \n";
  }
  EXPECT_EQ(after_delay(), expected);
}

}  // namespace
}  // namespace wifly_test
