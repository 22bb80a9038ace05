// The VCD file read back as a viewer reads it: its declarations, its time scale, and the
// value changes at the times of the records.
#include "sim/trace/vcd_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Change {
  sim::Nanos t;
  std::string signal;  // scope.name
  std::string value;   // "1", "0", "x", or the vector's bits; events: "1"
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Change& c) { return os << c.t << " " << c.signal << "=" << c.value; }

struct Dump {
  std::string timescale;
  std::map<std::string, std::string> declared;  // scope.name -> "wire 8", "event 1", ...
  std::vector<Change> initial;                  // the $dumpvars block
  std::vector<Change> changes;
  bool definitions_ended = false;
};

// A reader of the subset of VCD the writer uses; fails the test on anything else.
Dump Read(const std::string& path) {
  std::ifstream in(path);
  Dump d;
  std::map<std::string, std::string> by_id;
  std::vector<std::string> scopes;
  std::string word;
  sim::Nanos t = 0;
  bool in_dumpvars = false;
  auto value_change = [&](const std::string& value, const std::string& id) {
    EXPECT_TRUE(by_id.count(id)) << "change of an undeclared id " << id;
    (in_dumpvars ? d.initial : d.changes).push_back(Change{t, by_id[id], value});
  };
  while (in >> word) {
    if (word == "$timescale") {
      std::string unit, end;
      in >> d.timescale >> unit >> end;
      d.timescale += " " + unit;
    } else if (word == "$scope") {
      std::string kind, name, end;
      in >> kind >> name >> end;
      scopes.push_back(name);
    } else if (word == "$upscope") {
      in >> word;
      scopes.pop_back();
    } else if (word == "$var") {
      std::string type, width, id, name, end;
      in >> type >> width >> id >> name >> end;
      EXPECT_EQ(end, "$end");
      EXPECT_GE(scopes.size(), 2u) << "variables sit in a scope below the top";
      const std::string full = (scopes.empty() ? std::string("?") : scopes.back()) + "." + name;
      by_id[id] = full;
      d.declared[full] = type + " " + width;
    } else if (word == "$enddefinitions") {
      in >> word;
      d.definitions_ended = true;
    } else if (word == "$version") {
      while (in >> word && word != "$end") {
      }
    } else if (word == "$dumpvars") {
      in_dumpvars = true;
    } else if (word == "$end") {
      in_dumpvars = false;
    } else if (word[0] == '#') {
      const sim::Nanos next = std::stoull(word.substr(1));
      EXPECT_GE(next, t) << "time goes back";
      t = next;
    } else if (word[0] == 'b') {
      std::string id;
      in >> id;
      value_change(word.substr(1), id);
    } else if (word[0] == '0' || word[0] == '1' || word[0] == 'x') {
      value_change(word.substr(0, 1), word.substr(1));
    } else {
      ADD_FAILURE() << "unexpected word " << word;
    }
  }
  return d;
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "vcd_" + std::to_string(getpid()) + "_" + name;
}

class VcdTraceTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_ = TempPath("trace.vcd");
};

TEST_F(VcdTraceTest, ARunsRecordsBecomeSignalsChangingAtTheirTimes) {
  {
    sim::VcdTrace vcd(path_);
    ASSERT_TRUE(vcd.ok());
    vcd.record(0, "power_on", R"("seed":1)");
    vcd.record(1000, "uart", R"("port":0,"dir":"tx","byte":65)");
    vcd.record(1500, "gpio", R"("port":0,"pin":22,"level":0)");
    vcd.record(2500, "gpio", R"("port":0,"pin":22,"level":1)");
    vcd.record(3000, "task", R"("name":"Control","state":"running")");
    vcd.record(4000, "irq", R"("n":15)");
    vcd.record(4000, "task", R"("name":"Control","state":"blocked")");
    vcd.record(4000, "task", R"("name":"IDLE","state":"running")");
    vcd.record(5000, "uart", R"("port":0,"dir":"tx","byte":65)");  // the same byte again
    vcd.record(5200, "uart", R"("port":3,"dir":"rx","byte":10)");
    vcd.record(5300, "wifly_mode", R"("mode":"data")");  // not a signal
    vcd.record(6000, "end", "");
    vcd.flush();
  }
  const Dump d = Read(path_);
  EXPECT_EQ(d.timescale, "1 ns");
  EXPECT_TRUE(d.definitions_ended);
  const std::map<std::string, std::string> declared = {
      {"uart0.tx", "wire 8"},      {"uart0.tx_byte", "event 1"},   {"gpio.P0_22", "wire 1"},
      {"tasks.Control", "wire 3"}, {"exceptions.SysTick", "event 1"}, {"tasks.IDLE", "wire 3"},
      {"uart3.rx", "wire 8"},      {"uart3.rx_byte", "event 1"}};
  EXPECT_EQ(d.declared, declared);
  // Every wire starts unknown; events have no value.
  const std::vector<Change> initial = {{0, "uart0.tx", "x"},      {0, "gpio.P0_22", "x"}, {0, "tasks.Control", "x"},
                                       {0, "tasks.IDLE", "x"},    {0, "uart3.rx", "x"}};
  EXPECT_EQ(d.initial, initial);
  const std::vector<Change> changes = {
      {1000, "uart0.tx", "01000001"}, {1000, "uart0.tx_byte", "1"},  {1500, "gpio.P0_22", "0"},
      {2500, "gpio.P0_22", "1"},      {3000, "tasks.Control", "100"}, {4000, "exceptions.SysTick", "1"},
      {4000, "tasks.Control", "010"}, {4000, "tasks.IDLE", "100"},    {5000, "uart0.tx", "01000001"},
      {5000, "uart0.tx_byte", "1"},   {5200, "uart3.rx", "00001010"}, {5200, "uart3.rx_byte", "1"}};
  EXPECT_EQ(d.changes, changes);
}

// Each byte's frame on a 1-bit wire as a logic analyser would show it: at 1 Mbit/s a bit is
// 1000 ns, so the frame of 0x55 whose record is at 20000 starts at 10000; records that came
// before the byte's but lie within its frame still come out in time order. The module's
// reset pin shows under its own name.
TEST_F(VcdTraceTest, EachBytesFrameIsOnItsLinesWireAtThePortsRateAndNamedPinsShowTwice) {
  {
    sim::VcdTrace vcd(path_);
    vcd.name_pin(0, 22, "wifly", "reset");
    vcd.record(0, "uart_config", R"("port":1,"divisor":13,"baud":1000000.00)");
    vcd.record(14'500, "gpio", R"("port":0,"pin":22,"level":0)");
    vcd.record(20'000, "uart", R"("port":1,"dir":"tx","byte":85)");
    vcd.record(31'000, "uart", R"("port":1,"dir":"tx","byte":255)");
    vcd.record(32'000, "uart", R"("port":2,"dir":"tx","byte":0)");  // no rate for port 2: no wire
    vcd.record(40'000, "end", "");
    vcd.flush();
  }
  const Dump d = Read(path_);
  EXPECT_EQ(d.declared.at("uart1.tx_line"), "wire 1");
  EXPECT_EQ(d.declared.at("wifly.reset"), "wire 1");
  EXPECT_EQ(d.declared.count("uart2.tx_line"), 0u);
  std::vector<Change> line;
  for (const auto& c : d.changes)
    if (c.signal == "uart1.tx_line" || c.signal == "wifly.reset" || c.signal == "gpio.P0_22") line.push_back(c);
  // 0x55 from its lowest bit: 1 0 1 0 1 0 1 0; 0xFF: the start bit, then high to the stop bit.
  const std::vector<Change> expected = {
      {9'000, "uart1.tx_line", "1"},  {10'000, "uart1.tx_line", "0"}, {11'000, "uart1.tx_line", "1"},
      {12'000, "uart1.tx_line", "0"}, {13'000, "uart1.tx_line", "1"}, {14'000, "uart1.tx_line", "0"},
      {14'500, "gpio.P0_22", "0"},    {14'500, "wifly.reset", "0"},   {15'000, "uart1.tx_line", "1"},
      {16'000, "uart1.tx_line", "0"}, {17'000, "uart1.tx_line", "1"}, {18'000, "uart1.tx_line", "0"},
      {19'000, "uart1.tx_line", "1"}, {21'000, "uart1.tx_line", "0"}, {22'000, "uart1.tx_line", "1"}};
  EXPECT_EQ(line, expected);
}

// A device whose clock is off (line_clock) sends at its own rate: its bytes to the chip
// (rx) have that rate's bit time, longer for a slow device, shorter for a fast one, while
// the chip's bytes (tx) keep the port's. 0x55 alternates, so every bit is an edge.
TEST_F(VcdTraceTest, BytesFromADeviceWithAClockErrorHaveTheDevicesBitTime) {
  struct Case {
    const char* clock;
    double device_baud;
  };
  for (const Case& c : {Case{"-1.000", 990'000.0}, Case{"1.000", 1'010'000.0}, Case{nullptr, 1'000'000.0}}) {
    SCOPED_TRACE(c.clock != nullptr ? c.clock : "no line_clock");
    {
      sim::VcdTrace vcd(path_);
      vcd.record(0, "uart_config", R"("port":1,"divisor":13,"baud":1000000.00)");
      if (c.clock != nullptr) {
        char fields[96];
        std::snprintf(fields, sizeof fields, R"("port":1,"clock_error":%s,"device_baud":%.2f)", c.clock, c.device_baud);
        vcd.record(0, "line_clock", fields);
      }
      vcd.record(30'000, "uart", R"("port":1,"dir":"rx","byte":85)");
      vcd.record(60'000, "uart", R"("port":1,"dir":"tx","byte":85)");
      vcd.record(80'000, "end", "");
      vcd.flush();
    }
    const Dump d = Read(path_);
    for (const auto& [wire, baud] : {std::pair{"uart1.rx_line", c.device_baud}, std::pair{"uart1.tx_line", 1e6}}) {
      std::vector<sim::Nanos> edges;
      for (const auto& ch : d.changes)
        if (ch.signal == wire) edges.push_back(ch.t);
      ASSERT_EQ(edges.size(), 11u) << wire << ": idle, start, eight data bits, stop";
      const double bit = 1e9 / baud;
      for (std::size_t i = 2; i < edges.size(); ++i)
        EXPECT_NEAR(static_cast<double>(edges[i] - edges[1]), bit * static_cast<double>(i - 1), 1.0) << wire << " edge " << i;
      EXPECT_EQ(edges.back(), wire == std::string("uart1.rx_line") ? 30'000 - std::llround(bit) : 60'000 - std::llround(bit))
          << "the stop bit ends at the byte's record";
    }
  }
}

TEST_F(VcdTraceTest, TheDumpLastsUntilTheEndRecord) {
  {
    sim::VcdTrace vcd(path_);
    vcd.record(100, "uart", R"("port":1,"dir":"tx","byte":49)");
    vcd.record(90'000, "end", "");
  }
  std::ifstream in(path_);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  EXPECT_EQ(last, "#90000");
}

TEST_F(VcdTraceTest, FlushingAgainRewritesTheWholeDumpWithTheSignalsSeenSince) {
  sim::VcdTrace vcd(path_);
  vcd.record(10, "task", R"("name":"Status","state":"ready")");
  vcd.flush();
  EXPECT_EQ(Read(path_).declared.size(), 1u);
  vcd.record(20, "task", R"("name":"Status state","state":"suspended")");
  vcd.record(30, "task", R"("name":"Status","state":"deleted")");
  vcd.flush();
  const Dump d = Read(path_);
  EXPECT_EQ(d.declared.size(), 2u);
  EXPECT_TRUE(d.declared.count("tasks.Status_state")) << "a name a viewer reads";
  const std::vector<Change> changes = {
      {10, "tasks.Status", "011"}, {20, "tasks.Status_state", "001"}, {30, "tasks.Status", "000"}};
  EXPECT_EQ(d.changes, changes);
}

TEST(VcdTrace, AFileThatCannotBeWrittenIsNotOk) {
  sim::VcdTrace vcd("/nonexistent-folder/trace.vcd");
  EXPECT_FALSE(vcd.ok());
  vcd.record(1, "uart", R"("port":0,"dir":"tx","byte":65)");  // dropped, no crash
}

}  // namespace
