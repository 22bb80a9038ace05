// The robot end to end: start-up, the Control and Status tasks, the motions, the reports
// and the coverage search, run by rover-sim against a loopback web server.
#include <algorithm>
#include <cmath>
#include <set>

#include "protocol/report_targets.h"
#include "robot_fixture.h"

namespace robot_test {
namespace {

// One server for the whole suite: the same port keeps repeated runs byte-identical.
class RobotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new CommandServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static CommandServer& server() { return *server_; }
  RobotRun run(std::deque<int> codes, const std::string& duration, const std::string& extra) {
    server().script(std::move(codes));
    RobotRun r = run_robot(server().port(), duration, extra);
    EXPECT_EQ(r.status, 0) << "rover-sim did not reach the end of its run";
    return r;
  }

 private:
  static CommandServer* server_;
};

CommandServer* RobotTest::server_ = nullptr;

// A fetch (12 s of windows), a forward step (3 s), the status report (12 s), the RSSI
// reading (1 s) and the RSSI report (12 s).
constexpr double kForwardCycleSeconds = 12 + 3 + 12 + 1 + 12;

TEST_F(RobotTest, StartUpThenTwoCyclesInOrderWithTheCycleTimeOfTheirWindows) {
  const RobotRun r = run({1}, "115s", "--rssi -45");
  ASSERT_NE(r.scheduler_start, 0u) << "the scheduler never started";

  const auto fetches = RobotRun::times(r.port0, kFetch);
  const auto motions = RobotRun::times(r.port1, "1f9\r");
  const auto statuses = RobotRun::times(r.port0, status_report(1));
  const auto readings = RobotRun::times(r.port0, kShowRssi);
  const auto reports = RobotRun::times(r.port0, rssi_report(-45));
  ASSERT_GE(fetches.size(), 3u);
  ASSERT_GE(motions.size(), 2u);
  ASSERT_GE(statuses.size(), 2u);
  ASSERT_GE(readings.size(), 2u);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_GT(fetches[0], r.scheduler_start);
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_LT(fetches[c], motions[c]) << "cycle " << c;
    EXPECT_LT(motions[c], statuses[c]) << "cycle " << c;
    EXPECT_LT(statuses[c], readings[c]) << "cycle " << c;
    EXPECT_LT(readings[c], reports[c]) << "cycle " << c;
    EXPECT_LT(reports[c], fetches[c + 1]) << "cycle " << c;
    const double cycle = static_cast<double>(fetches[c + 1] - fetches[c]) / 1e9;
    EXPECT_NEAR(cycle, kForwardCycleSeconds, 0.02 * kForwardCycleSeconds) << "cycle " << c;
    std::printf("cycle %zu: %.3f s\n", c, cycle);
  }

  // The server saw the three paths in the same order, with the code and the reading.
  const auto requests = server().requests();
  ASSERT_GE(requests.size(), 7u);
  const std::vector<std::string> expected = {protocol::command_page_target(),   protocol::status_report_target(1),
                                             protocol::rssi_report_target(-45), protocol::command_page_target(),
                                             protocol::status_report_target(1), protocol::rssi_report_target(-45),
                                             protocol::command_page_target()};
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 7), expected);

  // Each cycle's console: the motion's text, good coverage, the handled line.
  EXPECT_GE(r.port3.count("Motor movido hacia adelante\r"), 2);
  EXPECT_GE(r.port3.count("Buena calidad\r"), 2);
  EXPECT_GE(r.port3.count(handled_line(1)), 2);
  EXPECT_EQ(r.port3.count("Mala calidad\r"), 0);
  // The diagnostics stay silent in a normal run.
  EXPECT_EQ(r.port3.count(kFullQueueLine), 0);
  EXPECT_EQ(r.port3.count(kNotEmptyLine), 0);
  // What rover-sim printed is what reached port 3.
  EXPECT_EQ(r.console, r.port3.bytes);
}

// The cycle of each motion: the fetch, the motion (1, 3 or 6 s), the two reports and the
// reading, from one fetch to the next.
TEST_F(RobotTest, EachMotionsCycleLastsItsWindowsAndPauses) {
  struct Cycle {
    int code;
    double seconds;
  };
  const Cycle cycles[] = {{0, 12 + 1 + 12 + 1 + 12}, {2, 12 + 6 + 12 + 1 + 12}, {4, 12 + 3 + 12 + 1 + 12},
                          {3, 12 + 6 + 12 + 1 + 12}};
  std::deque<int> codes;
  for (const auto& c : cycles) codes.push_back(c.code);
  codes.push_back(0);
  const RobotRun r = run(codes, "200s", "--rssi -45");
  const auto fetches = RobotRun::times(r.port0, kFetch);
  ASSERT_GE(fetches.size(), std::size(cycles) + 1);
  for (std::size_t i = 0; i < std::size(cycles); ++i) {
    const double took = static_cast<double>(fetches[i + 1] - fetches[i]) / 1e9;
    EXPECT_NEAR(took, cycles[i].seconds, 0.02 * cycles[i].seconds) << "code " << cycles[i].code;
    std::printf("code %d: cycle %.3f s\n", cycles[i].code, took);
  }
}

TEST_F(RobotTest, StatusRunsFirstAndPrintsNothingUntilItsFirstWaitRunsOut) {
  const RobotRun r = run({1}, "45s", "--rssi -45");
  ASSERT_NE(r.scheduler_start, 0u);
  // The first line of the Status task after the start is the time-out, 12000 ticks on,
  // while the first fetch is still under way (its code has not moved anything yet).
  const auto first_timeout = r.port3.find(kTimeoutLine);
  ASSERT_NE(first_timeout, std::string::npos);
  const Nanos timeout_at = r.port3.time_of(first_timeout);
  EXPECT_NEAR(static_cast<double>(timeout_at - r.scheduler_start) / 1e6, 12000.0, 5.0);
  const auto first_motion = RobotRun::times(r.port1, "1f9\r");
  ASSERT_FALSE(first_motion.empty());
  EXPECT_LT(timeout_at, first_motion.front());

  // Between the start and that line the console shows only the fetch's own lines.
  const auto start_index = static_cast<std::size_t>(
      std::lower_bound(r.port3.times.begin(), r.port3.times.end(), r.scheduler_start) - r.port3.times.begin());
  const std::string before = r.port3.bytes.substr(start_index, first_timeout - start_index);
  for (const char* status_text : {"LOG StatusTelvora", "Motor ", "calidad", "RSSI"})
    EXPECT_EQ(before.find(status_text), std::string::npos) << status_text << " in: " << before;
  EXPECT_NE(before.find("hemos recibido"), std::string::npos) << before;
}

TEST_F(RobotTest, AfterATimeOutTheStatusTaskWaitsAFresh12000TicksAndTakesTheNextCode) {
  const RobotRun r = run({1}, "115s", "--rssi -45");
  // Every wait that a fetch outlasts ends in one time-out line, 12000 ticks after the
  // wait began: after the start, and after each handled line.
  const auto timeouts = RobotRun::times(r.port3, kTimeoutLine);
  const auto handled = r.port3.all(handled_line(1));
  ASSERT_GE(handled.size(), 2u);
  ASSERT_GE(timeouts.size(), 3u);
  for (std::size_t c = 0; c < 2; ++c) {
    const Nanos wait_begins = r.port3.time_of(handled[c] + handled_line(1).size() - 1);
    const auto next = std::find_if(timeouts.begin(), timeouts.end(), [&](Nanos t) { return t > wait_begins; });
    ASSERT_NE(next, timeouts.end());
    EXPECT_NEAR(static_cast<double>(*next - wait_begins) / 1e6, 12000.0, 5.0) << "after code " << c;
    // The code that the fetch then brings is taken by that fresh wait.
    const auto motions = RobotRun::times(r.port1, "1f9\r");
    ASSERT_GT(motions.size(), c + 1);
    EXPECT_GT(motions[c + 1], *next);
    EXPECT_LT(motions[c + 1] - *next, 1 * kSecond);
  }
}

TEST_F(RobotTest, CodesOutsideZeroToFourMoveNothingAndReportOnlyTheReading) {
  const RobotRun r = run({7, -1, 7}, "95s", "--rssi -45");
  EXPECT_EQ(r.port1.bytes, "");
  EXPECT_EQ(r.port0.count(std::string(protocol::kStatusReportQuery)), 0);
  EXPECT_EQ(r.port3.count("Motor "), 0);
  const auto seven = r.port3.find(handled_line(7));
  const auto minus_one = r.port3.find(handled_line(-1));
  ASSERT_NE(seven, std::string::npos);
  ASSERT_NE(minus_one, std::string::npos);
  EXPECT_LT(seven, minus_one);
  // Each is read, judged and reported before its handled line.
  const auto good = r.port3.all("Buena calidad\r");
  ASSERT_GE(good.size(), 2u);
  EXPECT_LT(good[0], seven);
  EXPECT_LT(seven, good[1]);
  EXPECT_LT(good[1], minus_one);
  const auto requests = server().requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[1], protocol::rssi_report_target(-45));
  EXPECT_EQ(requests[3], protocol::rssi_report_target(-45));
}

struct Threshold {
  const char* rssi;
  const char* verdict;
  bool searches;
  std::vector<std::string> reports;
};

void PrintTo(const Threshold& t, std::ostream* os) { *os << "--rssi " << t.rssi; }

class RobotThresholdTest : public RobotTest, public ::testing::WithParamInterface<Threshold> {};

TEST_P(RobotThresholdTest, AReadingAtTheLimitStartsTheSearchAndOneAboveItDoesNot) {
  const Threshold& t = GetParam();
  const RobotRun r = run({0}, "75s", std::string("--rssi ") + t.rssi);
  ASSERT_GE(r.port3.count(handled_line(0)), 1);
  const auto handled = r.port3.find(handled_line(0));
  const std::string cycle = r.port3.bytes.substr(0, handled);
  EXPECT_NE(cycle.find(t.verdict), std::string::npos);
  EXPECT_EQ(cycle.find("Fin control cobertua") != std::string::npos, t.searches);
  // Code 0 stops, says so and reports status 0 before the reading.
  const auto parado = cycle.find("Motor parado\r");
  ASSERT_NE(parado, std::string::npos);
  EXPECT_LT(parado, cycle.find(t.verdict));
  const auto all = server().requests();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[1], protocol::status_report_target(0));
  // Code 0's stop, then the search's forward step if it runs.
  EXPECT_EQ(r.port1.bytes.substr(0, t.searches ? 12 : 4), t.searches ? "1f0\r1f9\r1f0\r" : "1f0\r");
  const auto requests = server().requests();
  std::vector<std::string> reports;
  for (const auto& q : requests)
    if (q.rfind(protocol::kRssiReportPath, 0) == 0 && reports.size() < t.reports.size()) reports.push_back(q);
  EXPECT_EQ(reports, t.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, RobotThresholdTest,
    ::testing::Values(Threshold{"-49", "Buena calidad\r", false, {protocol::rssi_report_target(-49)}},
                      Threshold{"-50,-45",
                                "Mala calidad\r",
                                true,
                                {protocol::rssi_report_target(-50), protocol::rssi_report_target(-45)}}),
    [](const auto& param_info) {
      return param_info.param.searches ? std::string("Minus50Searches") : std::string("Minus49Not");
    });

TEST_F(RobotTest, InTheDefaultRoomPoorCoverageDrivesTheRobotForwardUntilItIsGood) {
  const RobotRun r = run({0}, "110s", "");
  const auto handled = r.port3.find(handled_line(0));
  ASSERT_NE(handled, std::string::npos) << "the search did not end";
  const std::string cycle = r.port3.bytes.substr(0, handled);
  EXPECT_NE(cycle.find("Mala calidad\r"), std::string::npos);
  EXPECT_NE(cycle.find("Fin control cobertua"), std::string::npos);
  // Forward steps only, each traced as a pose further on.
  const std::string steps = r.port1.bytes.substr(4);  // after code 0's stop
  ASSERT_GE(steps.size(), 8u);
  EXPECT_EQ(steps.find("1r9"), std::string::npos);
  double last_x = -1;
  int moves = 0;
  for (const auto& p : r.poses) {
    const double x = p.value("x", 0.0);
    EXPECT_GE(x, last_x - 1e-9);
    moves += x > last_x + 0.5;
    last_x = x;
  }
  EXPECT_GE(moves, 2);
  // The search's own report is the reading that ended it, above the limit.
  const auto requests = server().requests();
  std::vector<int> reported;
  for (const auto& q : requests)
    if (const std::string prefix = protocol::rssi_report_target(""); q.rfind(prefix, 0) == 0)
      reported.push_back(std::stoi(q.substr(prefix.size())));
  ASSERT_GE(reported.size(), 2u);
  EXPECT_LE(reported[0], -50);
  EXPECT_GT(reported[1], -50);
}

TEST_F(RobotTest, AWholeRobotRunDoneTwiceGivesByteIdenticalTraces) {
  const RobotRun a = run({2, 4, 3}, "100s", "--seed 5");
  const RobotRun b = run({2, 4, 3}, "100s", "--seed 5");
  ASSERT_FALSE(a.trace_text.empty());
  EXPECT_GT(a.port1.bytes.size(), 8u) << "the run moved nothing";
  EXPECT_TRUE(a.trace_text == b.trace_text) << "the traces differ";
}

// An "open" that fails leaves the module in command mode, where "$$$" is not recognised:
// sent anyway, it joins the command line, the next command fails with "ERR: ?-Cmd" (the
// path command, so the next "open" asks for the stale path). After a failed open the
// firmware sends no "$$$": no command fails and each exchange asks for its own path.
TEST_F(RobotTest, ARefusedConnectionDoesNotPoisonTheNextExchanges) {
  const RobotRun r = run({0}, "100s", "--rssi -45 --fault server-refused");
  EXPECT_EQ(r.port3.find("ERR: ?-Cmd"), std::string::npos) << "a command failed after a refused open";
  EXPECT_EQ(r.port0.all("$$$").size(), 1u) << "only the join's $$$: every open was refused";
  const auto opens = r.port0.all("open\r\n");
  EXPECT_GE(opens.size(), 4u);
  std::size_t failed = 0;
  for (std::size_t p = r.port3.find("Connect FAILED"); p != std::string::npos; p = r.port3.find("Connect FAILED", p + 1))
    ++failed;
  EXPECT_GE(failed + 1, opens.size()) << "each open but one the run's end may cut was refused";
  // Each exchange's path reached the module: the stored remote string of every open is
  // its own exchange's, never the one before.
  std::vector<std::string> requested;
  for (std::size_t p = r.trace_text.find("\"request\":\""); p != std::string::npos;
       p = r.trace_text.find("\"request\":\"", p + 1)) {
    const std::size_t from = p + 11;
    requested.push_back(r.trace_text.substr(from, r.trace_text.find('"', from) - from));
  }
  std::vector<std::string> sent;
  for (std::size_t p = r.port0.bytes.find("set com remote GET$"); p != std::string::npos;
       p = r.port0.bytes.find("set com remote GET$", p + 1)) {
    const std::size_t from = p + 19;
    sent.push_back("GET " + r.port0.bytes.substr(from, r.port0.bytes.find('\r', from) - from) + " HTTP/1.0");
  }
  ASSERT_GE(requested.size() + 1, opens.size());
  ASSERT_GE(sent.size(), requested.size());
  sent.resize(requested.size());
  EXPECT_EQ(requested, sent);
}

TEST_F(RobotTest, TheMotorBoardsConfiguredAnswerReachesTheConsole) {
  const RobotRun r = run({0}, "45s", "--rssi -45 --motor-reply 'OK\\r'");
  EXPECT_EQ(r.port1.bytes.substr(0, 4), "1f0\r");
  EXPECT_NE(r.port3.find("Parar\n\n******** LOG Respuesta Motor ******** : Hemos recibido 3 chars con: OK\r \n"),
            std::string::npos);
}

TEST_F(RobotTest, ARoomFromAFileIsUsed) {
  const RobotRun r = run({0}, "15s", "--world '" ROVER_SOURCE_DIR "/sim/worlds/two_rooms.json'");
  ASSERT_FALSE(r.poses.empty());
  EXPECT_DOUBLE_EQ(r.poses.front().value("x", 0.0), 4.5);
  EXPECT_DOUBLE_EQ(r.poses.front().value("y", 0.0), 2.0);
}

// A world file that cannot be used stops rover-sim before the run, naming the mistake.
TEST(RobotWorldFile, ABadFileGivesOneLineNamingTheMistakeAndStatus2) {
  struct Case {
    std::string content;  // empty: no such file
    std::string message;
  };
  const Case cases[] = {
      {"", "cannot open the file"},
      {"{\"robot\": {\"start\": [1, 1]}}", "access_points: expected at least one access point"},
      {"{\"access_points\": [{\"at\": [0, 0]}], \"robot\": {\"start\": [1, \"x\"]}}",
       "robot.start[1]: expected a number"},
      {"not json", "not valid JSON"},
      // Numbers out of range: each a clear word, none a crash or a hang.
      {"{\"access_points\": [{\"at\": [0, 0]}], \"robot\": {\"start\": [1e400, 3]}}",
       "not a readable world: number overflow parsing '1e400'"},
      {"{\"access_points\": [{\"at\": [0, 0]}], \"robot\": {\"start\": [1, 1], \"speed_mps\": 1e300}}",
       "robot.speed_mps: must be greater than 0 and at most 10 m/s, not 1e+300"},
      {"{\"access_points\": [{\"at\": [0, 0], \"tx_power_dbm\": 1e300}], \"robot\": {\"start\": [1, 1]}}",
       "access_points[0].tx_power_dbm: must be at least -120 and at most 30 dBm, not 1e+300"},
      {"{\"walls\": [[0, 0, 1e200, 0]], \"access_points\": [{\"at\": [0, 0]}], \"robot\": {\"start\": [1, 1]}}",
       "walls[0][2]: must lie within 1000 m of the origin on each axis, not 1e+200"},
  };
  for (const auto& c : cases) {
    const std::string path = temp_path("world.json");
    std::remove(path.c_str());
    if (!c.content.empty()) std::ofstream(path) << c.content;
    const std::string err = temp_path("err");
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 timeout 60 '" + std::string(ROVER_SIM_PATH) +
                                "' --speed max --duration 1s --world '" + path + "' >/dev/null 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    const std::string message = slurp(err);
    std::remove(err.c_str());
    std::remove(path.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << c.message;
    EXPECT_EQ(message.rfind("rover-sim: --world: world file '", 0), 0u) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  }
}

// A room at the edges of every bound: the run goes through and every trace record is JSON.
TEST(RobotWorldFile, ARoomAtItsBoundsGivesATraceOfValidJsonRecords) {
  const std::string path = temp_path("bounds.json");
  std::ofstream(path) << R"({
    "walls": [[-1000, -1000, 1000, -1000], [1000, -1000, 1000, 1000], [1000, 1000, -1000, 1000],
              [-1000, 1000, -1000, -1000], [0, 0, 0, 0]],
    "access_points": [{"name": "a \"quoted\" \\ name \u00e9\u4e2d\ud83d\ude00", "at": [-1000, 1000],
                       "tx_power_dbm": 30},
                      {"name": "\u0001\u001f", "at": [1000, -1000], "tx_power_dbm": -120}],
    "path_loss_exponent": 10, "wall_loss_db": 100, "noise_sigma_db": 30,
    "robot": {"start": [999.9, -999.9], "heading_deg": -360, "speed_mps": 10, "wheelbase_m": 1000,
              "steer_deg": 79.9, "radius_m": 0}
  })";
  const std::string trace = temp_path("bounds.jsonl");
  // Codes that move the robot, so that poses and readings at the bounds are traced too.
  CommandServer server;
  server.script({1, 2, 4});
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 timeout 120 '" + std::string(ROVER_SIM_PATH) +
                              "' --speed max --duration 75s --world '" + path + "' --trace '" + trace +
                              "' --motor-reply 'OK\\r' --web-server 127.0.0.1:" + std::to_string(server.port()) +
                              " >/dev/null 2>/dev/null";
  const int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  std::ifstream in(trace);
  std::string line;
  std::size_t records = 0;
  std::set<std::string> kinds;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    kinds.insert(j.value("ev", ""));
    ++records;
  }
  for (const char* kind : {"world", "pose", "rssi", "motor"}) EXPECT_TRUE(kinds.contains(kind)) << kind;
  EXPECT_GT(records, 0u);
  std::remove(path.c_str());
  std::remove(trace.c_str());
}

}  // namespace
}  // namespace robot_test
