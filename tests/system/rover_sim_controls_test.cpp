// The live page drives the bench of a running rover-sim, and the trace of that run, given
// back with --replay-controls, gives the same run again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using sim_process::SimProcess;

// The process id keeps test processes that run side by side off each other's files. Within one
// process the same name always gives the same path.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "rover_sim_controls_" + std::to_string(getpid()) + "_" + name;
}

// Gives the lines without their newlines. A file that cannot be opened gives an empty vector, so
// callers check the size before they index.
std::vector<std::string> TraceLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Virtual time of one trace line, in nanoseconds. A line that is not JSON or has no numeric "t"
// throws, which fails the test.
std::uint64_t TimeOf(const std::string& line) { return nlohmann::json::parse(line)["t"].get<std::uint64_t>(); }

// The page's port, from rover-sim's "live page on http://127.0.0.1:PORT/".
int PagePort(const std::string& err) {
  const std::string marker = "live page on http://127.0.0.1:";
  const auto at = err.find(marker);
  return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + marker.size());
}

TEST(RoverSimControls, ARunDrivenFromThePageReplaysToTheSameTrace) {
  const std::string live_trace = TempPath("live.jsonl"), replayed = TempPath("replayed.jsonl");
  // Port 0 lets the system pick a free port, which is why the real one has to be read from
  // standard error.
  SimProcess sim(ROVER_SIM_PATH, {"--speed", "max", "--seed", "3", "--ui", "127.0.0.1:0", "--trace", live_trace});
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.wait_for_stderr("live page on", 30'000ms)) << sim.err();
  const int port = PagePort(sim.err());
  ASSERT_GT(port, 0) << sim.err();
  httplib::Client page("127.0.0.1", port);
  page.set_read_timeout(5, 0);
  const httplib::Headers own = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  // Status 202 says only that the control was accepted, not that it has acted, so the test polls
  // the snapshot afterwards. A failed ASSERT in here leaves the lambda, not the test.
  auto post = [&](const std::string& body) {
    auto res = page.Post("/api/control", own, body, "application/json");
    ASSERT_TRUE(res) << body;
    ASSERT_EQ(res->status, 202) << body << ": " << res->body;
  };
  // Paused, the bench's controls all act at one instant of virtual time.
  post(R"({"what":"pause"})");
  post(R"({"what":"fault","name":"server-refused","on":true})");
  post(R"({"what":"rssi","dbm":-71})");
  post(R"({"what":"position","x":2.5,"y":1.5,"heading_deg":90})");
  nlohmann::json snapshot;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Adds one for each event that is a control. Three are awaited after four posts, because the
  // pause itself is not recorded as a control.
  auto controls_shown = [&] {
    int n = 0;
    for (const auto& e : snapshot["events"]) n += e["ev"] == "control";
    return n;
  };
  while (std::chrono::steady_clock::now() < give_up) {
    auto res = page.Get("/api/snapshot");
    ASSERT_TRUE(res);
    snapshot = nlohmann::json::parse(res->body);
    if (controls_shown() == 3) break;
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends when its 20 s are up, so the count is checked again here.
  ASSERT_EQ(controls_shown(), 3) << snapshot["events"].dump();
  const auto paused_at = snapshot["t"];
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(page.Get("/api/snapshot") ? nlohmann::json::parse(page.Get("/api/snapshot")->body)["t"] : nullptr, paused_at)
      << "virtual time went on while paused";
  EXPECT_EQ(snapshot["rssi_override"], -71);
  // Each fault's state is compared with whether it is the one posted, so this also proves that no
  // other fault was switched on.
  for (const auto& f : snapshot["faults"]) EXPECT_EQ(f["on"], f["name"] == "server-refused") << f.dump();
  post(R"({"what":"resume"})");
  post(R"({"what":"fault","name":"server-refused","on":false})");
  std::this_thread::sleep_for(300ms);
  sim.signal(SIGINT);
  // The trace is read only after the process has ended, when nothing more can be added to it.
  ASSERT_TRUE(sim.wait_exit(20'000ms));

  const auto live = TraceLines(live_trace);
  ASSERT_GE(live.size(), 2u);
  std::vector<nlohmann::json> controls;
  bool placed = false;
  for (const auto& line : live) {
    const auto r = nlohmann::json::parse(line);
    if (r["ev"] == "control") controls.push_back(r);
    // The defaults cover a pose without coordinates. Comparing with == is exact here, since 2.5
    // and 1.5 have exact binary forms.
    if (r["ev"] == "pose" && r.value("x", 0.0) == 2.5 && r.value("y", 0.0) == 1.5) placed = true;
  }
  // Three controls from the pause and the later switching off of the fault, in the order they were
  // posted. Pause and resume add none.
  ASSERT_EQ(controls.size(), 4u) << sim.err();
  EXPECT_EQ(controls[0]["what"], "fault");
  EXPECT_EQ(controls[1]["dbm"], -71);
  EXPECT_EQ(controls[2]["heading_deg"], 90);
  EXPECT_EQ(controls[0]["t"], controls[2]["t"]);
  // Times are in nanoseconds, so 10'000'000 is 10 ms: a control at 1'230'000'000 passes, one at
  // 1'234'000'000 leaves 4'000'000 and fails.
  EXPECT_EQ(controls[0]["t"].get<std::uint64_t>() % 10'000'000, 0u) << "taken at a 10 ms instant";
  EXPECT_EQ(controls[3]["on"], false);
  EXPECT_TRUE(placed);

  // The same options and seed with the controls replayed, to the instant the live run ended.
  const std::uint64_t end = TimeOf(live.back());
  // Speed and seed must stay those of the live run, or the traces differ for reasons other than
  // the controls. No page is needed, as the controls come from the live trace.
  const std::string command = std::string("'") + ROVER_SIM_PATH + "' --speed max --seed 3 --duration " +
                              std::to_string(end) + "ns --replay-controls '" + live_trace + "' --trace '" + replayed +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto again = TraceLines(replayed);
  std::size_t compared = 0;
  // Records at the final instant are not compared, as a signal ended the live run and a duration
  // ends the replay. With times 0, 10, 20, 20 and an end of 20, two lines are compared, and the
  // replay's third must be at 20 or later.
  for (; compared < live.size() && TimeOf(live[compared]) < end; ++compared) {
    ASSERT_LT(compared, again.size());
    ASSERT_EQ(again[compared], live[compared]) << "line " << compared + 1;
  }
  // Guards against a comparison that passes because it covered next to nothing.
  EXPECT_GT(compared, 4u);
  ASSERT_LT(compared, again.size());
  EXPECT_GE(TimeOf(again[compared]), end);
  std::remove(live_trace.c_str());
  std::remove(replayed.c_str());
}

TEST(RoverSimControls, AReplayFileThatIsNotOneIsRefusedWithItsLine) {
  struct Case {
    // Null means that no file is written at all.
    const char* content;
    const char* says;
  };
  const Case cases[] = {
      {nullptr, "cannot read"},
      {"{\"t\":1,\"ev\":\"power_on\"}\n{\"t\":5,\"ev\":\"control\",\"what\":\"fault\",\"name\":\"no-such\",\"on\":true}\n",
       ":2: not a control this simulator can replay: no fault named 'no-such'"},
      {"{\"t\":9,\"ev\":\"control\",\"what\":\"rssi\",\"dbm\":-60}\n{\"t\":5,\"ev\":\"control\",\"what\":\"rssi\",\"dbm\":-60}\n",
       ":2: controls out of time order"},
  };
  for (const Case& c : cases) {
    const std::string path = TempPath("bad.jsonl"), err = TempPath("err");
    // Clears any leftover, so that the null case really meets a missing file.
    std::remove(path.c_str());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the simulator starts.
    if (c.content != nullptr) std::ofstream(path, std::ios::binary) << c.content;
    const std::string command = std::string("'") + ROVER_SIM_PATH + "' --speed max --duration 1s --replay-controls '" +
                                path + "' >/dev/null 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2) << c.says;
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    EXPECT_EQ(text.str().rfind("rover-sim: --replay-controls: ", 0), 0u) << text.str();
    EXPECT_NE(text.str().find(c.says), std::string::npos) << text.str();
    std::remove(path.c_str());
    std::remove(err.c_str());
  }
}

}  // namespace
