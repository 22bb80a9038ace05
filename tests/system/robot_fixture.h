// The whole robot as rover-sim runs it, against a web server of the test's own on the
// loopback interface: the server hands out scripted command codes and records every
// request; the run's trace is read back into the byte streams of the three lines.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace robot_test {

using Nanos = std::uint64_t;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;

// The web application's three paths, answered as the firmware expects: the command page
// carries the next scripted code right after "1>"; the last code repeats.
class CommandServer {
 public:
  CommandServer() {
    server_.Get("/Telvora/feed/index.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.target);
      const int code = codes_.size() > 1 ? pop() : (codes_.empty() ? 0 : codes_.front());
      res.set_content("<html><body>1>" + std::to_string(code) + "</body></html>", "text/html");
    });
    server_.Get(R"(/Telvora/(status|registra)\.php)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.target);
      res.set_content("OK", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The test forks the board next. A fork while the server's threads are still starting can
    // copy a lock one of them holds into the child, which then waits for ever: one answered
    // request means the accept loop runs and its workers have started.
    httplib::Client warm_up("127.0.0.1", port_);
    warm_up.set_connection_timeout(5);
    warm_up.Get("/warm-up");
  }
  ~CommandServer() {
    // stop() reaches only an accept loop that has started: give it a bounded time to.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  int port() const { return port_; }
  void script(std::deque<int> codes) {
    std::lock_guard lock(mutex_);
    codes_ = std::move(codes);
    requests_.clear();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  int pop() {
    const int c = codes_.front();
    codes_.pop_front();
    return c;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<int> codes_;
  std::vector<std::string> requests_;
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
// The run ends by itself at that time; `timeout` bounds the wall time should it not.
inline RobotRun run_robot(int server_port, const std::string& duration, const std::string& extra = "") {
  const std::string trace = temp_path("trace.jsonl");
  const std::string out = temp_path("out");
  const std::string err = temp_path("err");
  // A run ends from inside a task, whose host stack the leak checker does not scan.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 timeout 300 '" + std::string(ROVER_SIM_PATH) +
                              "' " ROVER_SIM_CPU_OPTIONS " --speed max --duration " + duration + " --web-server 127.0.0.1:" +
                              std::to_string(server_port) + " --trace '" + trace + "' " + extra + " >'" + out +
                              "' 2>'" + err + "'";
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

inline const std::string kFetch = "set com remote GET$/Telvora/feed/index.php\r\n";
inline std::string status_report(int code) {
  return "set com remote GET$/Telvora/status.php?statusmotor=" + std::to_string(code) + "\r\n";
}
inline std::string rssi_report(int rssi) {
  return "set com remote GET$/Telvora/registra.php?rssi=" + std::to_string(rssi) + "\r\n";
}
inline const std::string kShowRssi = "show rssi\r\n";

}  // namespace robot_test
