// The Perfetto file read back as JSON: the task slices from the switch records, the
// exceptions and the devices' events as instants, the RSSI counter, times in microseconds.
#include "sim/trace/perfetto_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Each test feeds records to a PerfettoTrace, has the file completed by a flush or by the
// destructor, and reads it back through the fixture. Events() parses the file, sets the track
// names aside and returns the other events in file order; TrackOf() then turns an event's thread
// id into its track name. The process id in the path keeps test processes that run at the same
// time from sharing a file.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "perfetto_" + std::to_string(getpid()) + "_" + name;
}

class PerfettoTraceTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  // The events other than the track names, as (ph, name, ts in ns, tid).
  json Events() {
    std::ifstream in(path_);
    // Parsing runs with exceptions off, so a malformed file gives a discarded value. That becomes
    // a test failure and an empty list instead of an exception.
    const json doc = json::parse(in, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not well-formed JSON";
    if (doc.is_discarded()) return json::array();
    EXPECT_EQ(doc.value("displayTimeUnit", ""), "ns");
    json events = json::array();
    for (const json& e : doc.at("traceEvents")) {
      EXPECT_EQ(e.value("pid", 0), 1) << e;
      // Metadata events only name the tracks. They are kept by thread id and left out of the
      // result, so tests can count and index the real events.
      if (e.at("ph") == "M") {
        if (e.at("name") == "thread_name") names_[e.at("tid").get<int>()] = e.at("args").at("name");
        continue;
      }
      events.push_back(e);
    }
    return events;
  }
  // The format's microseconds back to nanoseconds.
  static sim::Nanos Ns(const json& e) { return static_cast<sim::Nanos>(e.at("ts").get<double>() * 1000 + 0.5); }
  // The names are filled in by Events(), so call that first. An unknown thread id gives an empty
  // name.
  std::string TrackOf(const json& e) { return names_[e.value("tid", 0)]; }

  std::string path_ = TempPath("trace.json");
  std::map<int, std::string> names_;
};

TEST_F(PerfettoTraceTest, TaskSwitchesBecomeSlicesOnTheTasksTrack) {
  {
    sim::PerfettoTrace p(path_);
    ASSERT_TRUE(p.ok());
    // The odd nanosecond checks that fractions of a microsecond survive: 1'000'001 ns is 1000.001
    // in the file, and Ns() rounds it back rather than cutting it off.
    p.record(1'000'001, "task", R"("name":"Status","state":"running")");
    p.record(2'000'002, "task", R"("name":"Status","state":"blocked")");
    // The switch has one time for both tasks, so the order in the file matters: Status must end
    // before Control begins.
    p.record(2'000'002, "task", R"("name":"Control","state":"running")");
    p.record(3'500'000, "task", R"("name":"Control","state":"ready")");
    p.record(3'500'000, "task", R"("name":"IDLE","state":"running")");
    // No record ever takes IDLE off the processor, so the end record has to close its slice, with
    // "end" as the state.
    p.record(9'000'000, "end", "");
    p.flush();
  }
  const json events = Events();
  struct Expected {
    const char* ph;
    const char* name;  // "" for an end
    sim::Nanos t;
    const char* state;  // the end's state, "" for a begin
  };
  const Expected expected[] = {{"B", "Status", 1'000'001, ""},  {"E", "", 2'000'002, "blocked"},
                               {"B", "Control", 2'000'002, ""}, {"E", "", 3'500'000, "ready"},
                               {"B", "IDLE", 3'500'000, ""},    {"E", "", 9'000'000, "end"}};
  std::vector<json> slices;
  // The end record's own instant sits on another track and would otherwise be counted among the
  // slices.
  for (const json& e : events)
    if (TrackOf(e) == "tasks") slices.push_back(e);
  ASSERT_EQ(slices.size(), std::size(expected));
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const json& e = slices[i];
    EXPECT_EQ(e.at("ph"), expected[i].ph) << i;
    EXPECT_EQ(Ns(e), expected[i].t) << i;
    if (*expected[i].name != '\0') {
      EXPECT_EQ(e.at("name"), expected[i].name) << i;
    }
    if (*expected[i].state != '\0') {
      EXPECT_EQ(e.at("args").at("state"), expected[i].state) << i;
    }
  }
  // The end record itself is an instant on the run's track, before the last slice's end.
  ASSERT_GE(events.size(), 2u);
  const json& end = events[events.size() - 2];
  EXPECT_EQ(end.value("name", ""), "end");
  EXPECT_EQ(TrackOf(end), "run");
}

TEST_F(PerfettoTraceTest, ExceptionsAndDeviceEventsAreInstantsWithTheirFieldsAsArguments) {
  {
    sim::PerfettoTrace p(path_);
    p.record(10, "uart", R"("port":0,"dir":"tx","byte":65)");  // left to the other files
    // These are Cortex-M exception numbers: 15 is SysTick, and external interrupts begin at 16, so
    // 21 is external interrupt 5.
    p.record(1000, "irq", R"("n":15)");
    p.record(1001, "irq", R"("n":21)");
    // The request holds an escaped quote, which must be escaped again in the output. Read back,
    // the name contains a plain quote character.
    p.record(2000, "wifly_http",
             R"("bytes":12,"outcome":"answered","request":"GET /a\"b HTTP/1.0","server":"127.0.0.1:8080","status":200)");
    p.record(3000, "motor", R"("motor":1,"dir":"f","speed":50)");
    p.record(3001, "gpio", R"("port":0,"pin":22,"level":1)");
    p.record(4000, "rssi", R"("x":3.000,"y":3.000,"dbm":-57)");
    p.record(5000, "halt", R"("where":"IntDefaultHandler")");
  }  // the destructor completes the file
  const json events = Events();
  struct Expected {
    const char* ph;
    const char* name;
    sim::Nanos t;
    const char* track;
  };
  const Expected expected[] = {{"i", "SysTick", 1000, "exceptions"},
                               {"i", "UART0", 1001, "exceptions"},
                               {"i", "GET /a\"b HTTP/1.0", 2000, "Wi-Fi module"},
                               {"i", "motor 1 f 50", 3000, "motor board"},
                               {"i", "P0.22=1", 3001, "GPIO"},
                               {"C", "RSSI", 4000, ""},
                               {"i", "halt", 5000, "run"}};
  // Eight records give seven events, since the uart record produces none.
  ASSERT_EQ(events.size(), std::size(expected)) << events.dump(1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    EXPECT_EQ(e.at("ph"), expected[i].ph) << e;
    EXPECT_EQ(e.at("name"), expected[i].name) << e;
    EXPECT_EQ(Ns(e), expected[i].t) << e;
    // The RSSI counter has no expected track, so the check is skipped for it.
    if (*expected[i].track != '\0') {
      EXPECT_EQ(TrackOf(e), expected[i].track) << e;
    }
  }
  EXPECT_EQ(events[0].at("args").at("n"), 15);
  EXPECT_EQ(events[2].at("args").at("status"), 200);
  EXPECT_EQ(events[3].at("args").at("speed"), 50);
  EXPECT_EQ(events[5].at("args").at("dbm"), -57);
}

TEST_F(PerfettoTraceTest, RecordsAfterTheFileIsCompletedAreDroppedAndItStaysWellFormed) {
  sim::PerfettoTrace p(path_);
  p.record(1, "task", R"("name":"Control","state":"running")");
  // The first flush completes the file, closing the open slice at the last recorded time, 1 ns.
  p.flush();
  p.record(2, "irq", R"("n":15)");
  p.flush();
  const json events = Events();
  // Only the begin and its end are there: the later irq left no event, and the second flush added
  // no second ending.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("ph"), "E");
  EXPECT_EQ(Ns(events[1]), 1u);
}

}  // namespace
