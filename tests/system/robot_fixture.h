// The whole robot as rover-sim runs it, against a web server of the test's own on the
// loopback interface: the server hands out scripted command codes and records every
// request; the run's trace is read back into the byte streams of the three lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/firmware_paths.h"
#include "sim/testing/firmware_stand_in.h"

namespace robot_test {

using Nanos = std::uint64_t;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;

// The web application's three paths, answered as the firmware expects: the command page
// carries the next scripted code; the last code repeats. Records every request.
class CommandServer : public sim::testing::FirmwareStandIn {
 public:
  CommandServer() { EXPECT_TRUE(start()) << "the command server did not start"; }
  std::vector<std::string> requests() { return targets(); }
};

// The bytes one way on one line, each with the virtual time it arrived.
struct Stream {
  std::string bytes;
  std::vector<Nanos> times;

  // Index of the first occurrence of `text` at or after `from`, or npos.
  std::size_t find(const std::string& text, std::size_t from = 0) const { return bytes.find(text, from); }
  std::vector<std::size_t> all(const std::string& text) const {
    std::vector<std::size_t> at;
    for (auto p = bytes.find(text); p != std::string::npos; p = bytes.find(text, p + 1)) at.push_back(p);
    return at;
  }
  Nanos time_of(std::size_t index) const { return times.at(index); }
  int count(const std::string& text) const { return static_cast<int>(all(text).size()); }
};

struct RobotRun {
  int status = -1;
  std::string console;  // rover-sim's standard output
  std::string errors;   // its standard error: its own messages
  std::string trace_text;
  Stream port0;         // chip to module
  Stream port1;         // chip to motor board
  Stream port3;         // chip to console
  Nanos scheduler_start = 0;
  std::vector<nlohmann::json> poses;

  // Times of every occurrence of `text` on a stream.
  static std::vector<Nanos> times(const Stream& s, const std::string& text) {
    std::vector<Nanos> t;
    for (auto p : s.all(text)) t.push_back(s.time_of(p));
    return t;
  }
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "robot_" + std::to_string(getpid()) + "_" + name;
}

// Which CPU runs the firmware: the host build (no option), or the flashable image on the
// instruction-level core ("--image FILE"); the same tests run on both.
#ifndef ROVER_SIM_CPU_OPTIONS
#define ROVER_SIM_CPU_OPTIONS ""
#endif

// Runs rover-sim as fast as it goes for `duration` of virtual time and reads its trace.
// The run ends by itself at that time; `wall_limit_s` bounds the wall time should it not.
inline RobotRun run_robot(int server_port, const std::string& duration, const std::string& extra = "",
                          int wall_limit_s = 300) {
  const std::string trace = temp_path("trace.jsonl");
  const std::string out = temp_path("out");
  const std::string err = temp_path("err");
  // A run ends from inside a task, whose host stack the leak checker does not scan.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 timeout " + std::to_string(wall_limit_s) + " '" +
                              std::string(ROVER_SIM_PATH) + "' " ROVER_SIM_CPU_OPTIONS " --speed max --duration " +
                              duration + " --web-server 127.0.0.1:" + std::to_string(server_port) + " --trace '" +
                              trace + "' " + extra + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  RobotRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.console = slurp(out);
  r.errors = slurp(err);
  r.trace_text = slurp(trace);
  std::remove(out.c_str());
  std::remove(err.c_str());
  std::remove(trace.c_str());

  std::istringstream lines(r.trace_text);
  std::string line;
  while (std::getline(lines, line)) {
    // Most records are interrupts: look closer only at the kinds read here.
    const bool wanted = line.find("\"ev\":\"uart\"") != std::string::npos ||
                        line.find("\"ev\":\"pose\"") != std::string::npos ||
                        (r.scheduler_start == 0 && line.find("\"ev\":\"task\"") != std::string::npos);
    if (!wanted) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    const std::string ev = j.value("ev", "");
    const Nanos t = j.value("t", Nanos{0});
    if (ev == "uart" && j.value("dir", "") == "tx") {
      Stream* s = nullptr;
      switch (j.value("port", -1)) {
        case 0: s = &r.port0; break;
        case 1: s = &r.port1; break;
        case 3: s = &r.port3; break;
        default: break;
      }
      if (s != nullptr) {
        s->bytes += static_cast<char>(j.value("byte", 0));
        s->times.push_back(t);
      }
    } else if (ev == "task" && r.scheduler_start == 0) {
      r.scheduler_start = t;
    } else if (ev == "pose") {
      r.poses.push_back(j);
    }
  }
  return r;
}

// The Status task's lines.
inline const std::string kTimeoutLine =
    "********************************  LOG StatusTelvora: No se pudo recibir datos de la cola.\r\n";
inline const std::string kFullQueueLine =
    "********************************  LOG ControlTelvora: No se pudo enviar a la cola por que esta llena.\r\n";
inline const std::string kNotEmptyLine = "********************************  LOG StatusTelvora: La cola debe estar vacia!\r\n";
inline std::string handled_line(int code) {
  return "********************************  LOG StatusTelvora: Dato " + std::to_string(code) + " enviado!\r\n";
}

// The firmware's requests as it gives them to the module.
// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "?" + text.
inline std::string remote_get(std::string_view path, std::string_view query = {}, int value = 0) {
  std::string line = "set com remote GET$";
  line += path;
  if (!query.empty()) {
    line += '?';
    line += query;
    line += '=';
    line += std::to_string(value);
  }
  line += "\r\n";
  return line;
}
inline const std::string kFetch = remote_get(protocol::kCommandPagePath);
inline std::string status_report(int code) {
  return remote_get(protocol::kStatusReportPath, protocol::kStatusReportQuery, code);
}
inline std::string rssi_report(int rssi) { return remote_get(protocol::kRssiReportPath, protocol::kRssiReportQuery, rssi); }
inline const std::string kShowRssi = "show rssi\r\n";

}  // namespace robot_test
