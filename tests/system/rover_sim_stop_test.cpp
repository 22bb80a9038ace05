// Ctrl-C and termination requests end a run through its own stop, well within a second of
// wall time, whatever it is doing: waiting on a server that never answers or trickles,
// sleeping between paced steps at any speed, writing a console nobody reads; further
// signals change nothing but never slow it down.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using sim_process::SimProcess;

// A loopback server for the module's first connection: it accepts, then either says
// nothing or trickles one byte every 50 ms, until the test ends (at most a minute).
class StallingServer {
 public:
  enum class Mode { kSilent, kTrickle };

  explicit StallingServer(Mode mode) : mode_(mode), listening_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listening_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listening_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listening_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    done_ = true;
    thread_.join();
    ::close(listening_);
  }
  int port() const { return port_; }
  // Waits up to `limit` until the module is connected (and, trickling, has a first byte).
  bool wait_until_stalling(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stalling_; });
  }

 private:
  void serve() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    pollfd listen_poll{listening_, POLLIN, 0};
    while (!done_ && std::chrono::steady_clock::now() < give_up && ::poll(&listen_poll, 1, 50) == 0) {
    }
    if (done_ || std::chrono::steady_clock::now() >= give_up) return;
    const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    bool first = true;
    while (!done_ && std::chrono::steady_clock::now() < give_up) {
      if (mode_ == Mode::kTrickle && ::send(fd, "H", 1, MSG_NOSIGNAL) != 1) break;
      if (first) {
        {
          std::lock_guard lock(mutex_);
          stalling_ = true;
        }
        changed_.notify_all();
        first = false;
      }
      pollfd p{fd, POLLRDHUP, 0};
      ::poll(&p, 1, 50);
    }
    ::close(fd);
  }

  Mode mode_;
  int listening_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalling_ = false;
};

// Whether `status` is that of a run ended by one of `signals` (two sent at once may be
// delivered in either order).
bool EndedByOneOf(int status, const std::vector<int>& signals) {
  for (const int sig : signals)
    if (status == 128 + sig) return true;
  return false;
}

// Sends `signals` one after the other and waits for the end, which the run's own stop must
// reach: the watchdog's last resort (800 ms after the signal) means something held the
// stop, whatever the clock says. The bound on the wall time only catches a stop far slower
// than it may be: a loaded machine adds its delays to any process's end.
void StopWith(SimProcess& sim, const std::vector<int>& signals) {
  const auto sent = std::chrono::steady_clock::now();
  for (const int sig : signals) sim.signal(sig);
  EXPECT_TRUE(sim.wait_exit(10'000ms)) << "still running 10 s after the signal";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_EQ(sim.err().find("did not end by itself"), std::string::npos) << "the watchdog ended it: " << sim.err();
}

struct ServerCase {
  const char* name;
  StallingServer::Mode mode;
  std::vector<int> signals;
};

TEST(RoverSimStop, ASignalEndsTheRunByItselfWhileTheServerStalls) {
  const ServerCase cases[] = {
      {"silent server, SIGTERM", StallingServer::Mode::kSilent, {SIGTERM}},
      {"silent server, SIGINT", StallingServer::Mode::kSilent, {SIGINT}},
      {"trickling server, SIGINT", StallingServer::Mode::kTrickle, {SIGINT}},
      {"silent server, five SIGTERMs", StallingServer::Mode::kSilent, {SIGTERM, SIGTERM, SIGTERM, SIGTERM, SIGTERM}},
      {"trickling server, SIGINT then SIGTERM", StallingServer::Mode::kTrickle, {SIGINT, SIGTERM}},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(c.mode);
    SimProcess sim(ROVER_SIM_PATH, {"--speed", "max", "--web-server", "127.0.0.1:" + std::to_string(server.port())});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(server.wait_until_stalling(60s)) << "the module never connected: " << sim.err();
    StopWith(sim, c.signals);
    EXPECT_TRUE(EndedByOneOf(sim.status(), c.signals)) << sim.status() << ": " << sim.err();
    EXPECT_NE(sim.err().find("rover-sim: stopped at "), std::string::npos) << "ended by itself: " << sim.err();
  }
}

TEST(RoverSimStop, ASignalEndsAPacedRunByItselfAtAnySpeed) {
  struct PacedCase {
    const char* speed;
    std::vector<int> signals;
  };
  // From a virtual second in a little under a day (each millisecond tick a long sleep)
  // to far faster than the machine goes.
  const PacedCase cases[] = {
      {"0.0001", {SIGTERM}},        {"0.0001", {SIGINT, SIGINT, SIGINT}}, {"0.5", {SIGINT}},
      {"1", {SIGTERM, SIGTERM}},    {"100", {SIGINT}},                    {"100000", {SIGTERM}},
  };
  for (const PacedCase& c : cases) {
    SCOPED_TRACE(std::string("--speed ") + c.speed);
    SimProcess sim(ROVER_SIM_PATH, {"--speed", c.speed, "--ui", "127.0.0.1:0"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.wait_for_stderr("live page on", 30'000ms)) << sim.err();
    StopWith(sim, c.signals);
    EXPECT_TRUE(EndedByOneOf(sim.status(), c.signals)) << sim.status() << ": " << sim.err();
    EXPECT_NE(sim.err().find("rover-sim: stopped at "), std::string::npos) << "ended by itself: " << sim.err();
  }
}

TEST(RoverSimStop, ASignalEndsTheRunByItselfEvenWhenNobodyReadsTheConsole) {
  // Standard output is a pipe the test never reads: once it is full, every console write
  // blocks.
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  ::fcntl(console[0], F_SETPIPE_SZ, 4096);
  SimProcess sim(ROVER_SIM_PATH, {"--speed", "max"}, "", console[1]);
  ::close(console[1]);
  ASSERT_TRUE(sim.started());
  int queued = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while ((::ioctl(console[0], FIONREAD, &queued) != 0 || queued < 4096) && std::chrono::steady_clock::now() < give_up) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);  // a bounded wait for the pipe to fill
  }
  ASSERT_GE(queued, 4096) << "the console never filled its pipe: " << sim.err();
  StopWith(sim, {SIGTERM});
  EXPECT_EQ(sim.status(), 128 + SIGTERM) << sim.err();
  ::close(console[0]);
}

}  // namespace
