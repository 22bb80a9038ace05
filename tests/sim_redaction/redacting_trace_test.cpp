// The passphrase never reaches a trace sink, whichever line or record carries it.
#include "sim/redacting_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts a RedactingTrace in front of a collecting sink and checks what comes out behind it. send
// turns text into one uart record per byte, and Collect turns the forwarded byte values back into
// text, so input and output can be compared character by character. Whole records are kept as
// well, for the checks on markers and on other kinds of event.
struct Collect : sim::TraceSink {
  std::vector<std::string> lines;
  std::string bytes;  // the uart bytes as they arrive, for reading back the text
  void record(sim::Nanos, std::string_view ev, std::string_view fields) override {
    lines.push_back(std::string(ev) + " " + std::string(fields));
    const auto at = fields.find("\"byte\":");
    // The key with its quotes and colon is 7 characters long, so the number starts at at + 7. stoi
    // stops at the first non-digit, so fields after it do no harm: "byte":65 gives 'A'.
    if (ev == "uart" && at != std::string_view::npos) bytes += static_cast<char>(std::stoi(std::string(fields.substr(at + 7))));
  }
};

void send(sim::TraceSink& sink, std::string_view dir, std::string_view text) {
  // Unsigned, so that a byte above 127 is not written as a negative number.
  for (unsigned char c : text)
    sink.record(0, "uart", "\"port\":0,\"dir\":\"" + std::string(dir) + "\",\"byte\":" + std::to_string(c));
}

TEST(RedactingTrace, MasksThePassphraseCommandAndItsEchoOnlyUpToTheLineEnd) {
  struct Case {
    const char* dir;
    std::string text;
    std::string expected;
  };
  // Each hidden byte still yields one record, so ten letters become ten stars. "AB" is masked
  // although the passphrase is SECRETPASS: here the command decides, not the value. In "sset" the
  // second s has to begin the match afresh.
  const std::vector<Case> cases = {
      {"tx", "set wlan phrase SECRETPASS\r\n", "set wlan phrase **********\r\n"},
      {"rx", "set wlan phrase SECRETPASS\r\nAOK\r\n<4.00> ", "set wlan phrase **********\r\nAOK\r\n<4.00> "},
      {"tx", "set wlan phrase\r\n", "set wlan phrase\r\n"},                // no argument, nothing to hide
      {"tx", "sset wlan phrase AB\rjoin x\r", "sset wlan phrase **\rjoin x\r"},  // a false start
      {"tx", "join SECRETNET\r\n", "join SECRETNET\r\n"},
  };
  for (const auto& c : cases) {
    // A new sink and redactor for each case, so no half-matched command carries over.
    Collect out;
    sim::RedactingTrace redact(out, "SECRETPASS");
    send(redact, c.dir, c.text);
    EXPECT_EQ(out.bytes, c.expected) << c.text;
  }
}

TEST(RedactingTrace, StreamsAreTrackedApartSoInterleavedBytesDoNotHideTheCommand) {
  Collect out;
  sim::RedactingTrace redact(out, "PW");
  const std::string command = "set wlan phrase PW\r";
  for (unsigned char c : command) {
    redact.record(0, "uart", "\"port\":0,\"dir\":\"tx\",\"byte\":" + std::to_string(c));
    redact.record(0, "uart", "\"port\":3,\"dir\":\"tx\",\"byte\":65");
  }
  std::string port0;
  for (const auto& line : out.lines)
    if (line.find("\"port\":0") != std::string::npos) port0 += line.find("\"redacted\":true") != std::string::npos ? '*' : '.';
  // The last three port 0 records are P, W and the carriage return: two masked, the line end left
  // plain.
  EXPECT_EQ(port0.substr(port0.size() - 3), "**.");
}

TEST(RedactingTrace, ReplacesThePassphraseInAnyOtherRecord) {
  Collect out;
  sim::RedactingTrace redact(out, "SECRETPASS");
  redact.record(5, "wifly_mode", "\"line\":\"Passphrase=SECRETPASS\"");
  redact.record(6, "task", "\"name\":\"Status\"");
  // Outside the uart stream the whole value is replaced by eight stars, whatever its own ten
  // letters.
  EXPECT_EQ(out.lines, (std::vector<std::string>{"wifly_mode \"line\":\"Passphrase=********\"", "task \"name\":\"Status\""}));
}

}  // namespace
