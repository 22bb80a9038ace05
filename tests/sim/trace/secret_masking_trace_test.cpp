// The passphrase kept out of the trace: its bytes on any line become '*', everything else
// passes unchanged, in order and with its time.
#include "sim/trace/secret_masking_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "recording.h"
#include "sim/trace/trace_fields.h"

namespace {

std::string Uart(int port, const char* dir, char byte) {
  char fields[64];
  std::snprintf(fields, sizeof fields, "\"port\":%d,\"dir\":\"%s\",\"byte\":%u", port, dir,
                unsigned{static_cast<unsigned char>(byte)});
  return fields;
}

// Feeds `text` as bytes on port 0 in direction `dir`, then flushes; returns what passed,
// as the byte text of the port-0 records in order.
std::string Mask(const std::string& secret, const std::string& text, const char* dir = "tx") {
  sim_test::RecordingTrace out;
  {
    sim::SecretMaskingTrace mask(secret, out);
    sim::Nanos t = 0;
    for (const char c : text) mask.record(t += 10, "uart", Uart(0, dir, c));
    mask.flush();
  }
  std::string bytes;
  for (const auto& r : out.records) bytes += static_cast<char>(sim::trace_field_unsigned(r.fields, "byte").value_or('?'));
  return bytes;
}

TEST(SecretMaskingTrace, TheSecretsBytesBecomeStarsWhereverItPasses) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"set wlan phrase abc\r\n", "set wlan phrase ***\r\n"},
      {"abc", "***"},
      {"ab", "ab"},              // a beginning only, at the end of the run
      {"abxabc", "abx***"},      // a false start, then the secret
      {"aabc", "a***"},          // the secret starts inside a false start
      {"abcabc", "******"},
      {"xbcabcab", "xbc***ab"},
      {"ABC", "ABC"},            // bytes compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mask("abc", c.text), c.expected) << c.text;
    EXPECT_EQ(Mask("abc", c.text, "rx"), c.expected) << "rx: " << c.text;
  }
}

TEST(SecretMaskingTrace, AnEmptySecretMasksNothing) { EXPECT_EQ(Mask("", "abc"), "abc"); }

TEST(SecretMaskingTrace, HeldRecordsOfEveryKindComeOutInOrderWithTheirTimes) {
  sim_test::RecordingTrace out;
  sim::SecretMaskingTrace mask("abc", out);
  mask.record(1, "uart", Uart(0, "tx", 'a'));
  mask.record(2, "irq", R"("n":21)");
  mask.record(3, "uart", Uart(1, "tx", 'b'));  // another line: not part of port 0's secret
  mask.record(4, "uart", Uart(0, "tx", 'b'));
  mask.record(5, "uart", Uart(0, "rx", 'c'));  // the other direction: not part of it either
  EXPECT_TRUE(out.records.empty()) << "port 0 tx still reads \"ab\"";
  mask.record(6, "uart", Uart(0, "tx", 'c'));
  ASSERT_EQ(out.records.size(), 6u);
  const char* expected_fields[] = {R"("port":0,"dir":"tx","byte":42)", R"("n":21)",
                                   R"("port":1,"dir":"tx","byte":98)", R"("port":0,"dir":"tx","byte":42)",
                                   R"("port":0,"dir":"rx","byte":99)", R"("port":0,"dir":"tx","byte":42)"};
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    EXPECT_EQ(out.records[i].t, i + 1) << i;
    EXPECT_EQ(out.records[i].fields, expected_fields[i]) << i;
  }
  EXPECT_EQ(out.records[1].ev, "irq");
}

TEST(SecretMaskingTrace, TwoLinesCarryingTheSecretAtOnceAreBothMasked) {
  sim_test::RecordingTrace out;
  {
    sim::SecretMaskingTrace mask("abc", out);
    sim::Nanos t = 0;
    for (const char c : std::string("abc")) {
      mask.record(++t, "uart", Uart(0, "tx", c));
      mask.record(++t, "uart", Uart(0, "rx", c));
    }
  }  // the destructor passes on what is held
  ASSERT_EQ(out.records.size(), 6u);
  for (const auto& r : out.records) EXPECT_EQ(sim::trace_field_unsigned(r.fields, "byte"), 42u) << r.fields;
}

}  // namespace
