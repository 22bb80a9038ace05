// The module model's HTTP client against a real server on the loopback interface: the
// request it makes, the raw answer between *OPEN* and *CLOS*, virtual time standing still
// meanwhile, and the failure notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "protocol/command_page.h"
#include "protocol/report_targets.h"
#include "wifly_module_fixture.h"

namespace sim::wifly::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The command page the servers answer with, code 3 queued.
const std::string kPage = protocol::command_page(3);

// A web server on an ephemeral loopback port, in a thread of its own for the test's life.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get(std::string(protocol::kFirmwarePathPrefix) + ".*", [this](const httplib::Request& req,
                                                                          httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.method + " " + req.target + " " + req.version + " Host=" +
                            req.get_header_value("Host"));
        peers_.push_back(req.remote_addr);
      }
      res.set_content(kPage, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on: connections wait in its backlog until accepted.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // stop() only reaches an accept loop that has started; give it a bounded time to.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> peers_;
};

// A loopback port on which nothing listens: bound, never listening, so connects are refused.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A loopback port that listens and never accepts: connections complete in its backlog and
// no byte ever comes back.
class MutePort {
 public:
  MutePort() { ::listen(bound_.fd(), 4); }
  std::uint16_t port() const { return bound_.port(); }

 private:
  ClosedPort bound_;
};

// The firmware's command page, after `delay` of wall time (the test's end cuts it short).
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay) {
    server_.Get(std::string(protocol::kFirmwarePathPrefix) + ".*",
                [this, delay](const httplib::Request&, httplib::Response& res) {
                  std::unique_lock lock(mutex_);
                  changed_.wait_for(lock, delay, [this] { return done_; });
                  res.set_content(kPage, "text/html");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowServer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// One connection's worth of a server that answers with far more than anyone reads, as
// fast as the connection takes it, and says when the connection held it back (its send
// would block) and when the other side went away.
class FloodServer {
 public:
  static constexpr std::size_t kAnswerBytes = 16 * 1024 * 1024;

  FloodServer() : listening_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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
  ~FloodServer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(listening_);
  }
  std::uint16_t port() const { return port_; }
  // Waits (up to `limit`) until the connection held the server back; the bytes it had
  // sent by then, or nothing if it never was.
  std::optional<std::size_t> wait_until_held_back(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return held_back_at_.has_value(); });
    return held_back_at_;
  }
  // Waits (up to `limit`) until the other side closed the connection.
  bool wait_until_closed(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return closed_; });
  }
  std::size_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  void serve() {
    pollfd listen_poll{listening_, POLLIN, 0};
    while (!done() && ::poll(&listen_poll, 1, 50) == 0) {
    }
    if (done()) return;
    const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    const std::string body(4096, 'x');
    std::size_t sent = 0;
    bool wrote_head = false;
    while (!done() && sent < kAnswerBytes) {
      const std::string& piece = wrote_head ? body : head;
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // A partial head is resent whole: good enough for a test server that never sees one.
        if (!wrote_head) {
          wrote_head = true;
          continue;
        }
        sent += static_cast<std::size_t>(n);
        std::lock_guard lock(mutex_);
        sent_ = sent;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        {
          std::lock_guard lock(mutex_);
          if (!held_back_at_) held_back_at_ = sent;
        }
        changed_.notify_all();
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      break;  // EPIPE, ECONNRESET: the module dropped the connection
    }
    {
      std::lock_guard lock(mutex_);
      closed_ = !done_;
    }
    changed_.notify_all();
    ::close(fd);
  }

  int listening_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool closed_ = false;
  std::size_t sent_ = 0;
  std::optional<std::size_t> held_back_at_;
};

class RecordingTrace final : public TraceSink {
 public:
  void record(Nanos t, std::string_view ev, std::string_view fields) override {
    if (ev == "wifly_http") records.push_back({t, std::string(fields)});
  }
  std::vector<std::pair<Nanos, std::string>> records;
};

class WiflyHttpTest : public WiflyModuleTest {
 protected:
  // Short time-outs unless the test gives the module's own.
  void make_with_server(std::uint16_t port, WiflyFaultSet faults = {},
                        HttpTimeouts timeouts = {std::chrono::milliseconds(2000), std::chrono::milliseconds(3000),
                                                 std::chrono::milliseconds(10000)},
                        std::string source_address = {}, std::string run_source_address = {}) {
    auto config = test_config();
    config.servers.add("rover-web.test", 80, Endpoint{"127.0.0.1", port});
    config.source_address = std::move(source_address);
    config.run_source_address = std::move(run_source_address);
    config.faults = std::move(faults);
    config.http_timeouts = timeouts;
    make(config);
    machine().set_trace(&trace_);
    power_up();
    enter_command_mode();
    command("set wlan phrase PASSPHRASE0123456789");
    command("join TestNet");
    for (const std::string& setting : std::initializer_list<std::string>{
             "set ip proto 18", "set dns name rover-web.test", "set ip host 0", "set ip remote 80",
             "set option format 1", "set com remote GET$" + protocol::command_page_target()}) {
      command(setting);
    }
  }
  // "open", its 10 s window, then "$$$" and its window, as the firmware does it.
  std::pair<std::string, std::string> open_and_return() {
    const std::string opened = command("open", 10'000 * kMs);
    const Nanos from = machine().now();
    type("$$$");
    run_for(1000 * kMs);
    return {opened, line_.text_between(from, machine().now())};
  }
  void TearDown() override { machine().set_trace(nullptr); }

  RecordingTrace trace_;
};

TEST_F(WiflyHttpTest, OpenPassesTheServersRawAnswerBetweenOpenAndClos) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, StartsWith("open\r\nConnect to 127.0.0.1:" + std::to_string(server.port()) + "\r\n<4.00> *OPEN*"));
  EXPECT_THAT(opened, HasSubstr("*OPEN*HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(opened, HasSubstr("\r\n\r\n" + kPage + "*CLOS*"));
  EXPECT_THAT(opened, EndsWith("*CLOS*"));
  EXPECT_EQ(after, "CMD\r\n") << "back in data mode after *CLOS*, and $$$ returns to command mode";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET " + protocol::command_page_target() + " HTTP/1.0 Host=rover-web.test");
}

// Two simulated robots on one server are two addresses there, as two real modules are:
// the run's own address unless one was given, and the system's choice where the run's
// cannot be bound.
struct SourceCase {
  std::string source, run_source, peer;
};
class WiflySourceAddress : public WiflyHttpTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(WiflySourceAddress, ConnectsFromTheRunsOwnAddressUnlessGivenOne) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()), {},
                   {std::chrono::milliseconds(2000), std::chrono::milliseconds(3000), std::chrono::milliseconds(10000)},
                   GetParam().source, GetParam().run_source);
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, HasSubstr("*OPEN*HTTP/1.1 200 OK"));
  EXPECT_THAT(server.peers(), ::testing::ElementsAre(GetParam().peer));
}

INSTANTIATE_TEST_SUITE_P(Cases, WiflySourceAddress,
                         ::testing::Values(SourceCase{"", "127.0.0.7", "127.0.0.7"},
                                           SourceCase{"127.0.0.8", "127.0.0.7", "127.0.0.8"},
                                           SourceCase{"", "192.0.2.1", "127.0.0.1"},
                                           SourceCase{"", "", "127.0.0.1"}));

TEST_F(WiflyHttpTest, TheAnswerFollowsTheConnectLineAtTheLineRate) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  const Nanos typed = machine().now();
  command("open", 10'000 * kMs);
  const auto& bytes = line_.bytes();
  const auto open_at = std::find_if(bytes.begin(), bytes.end(), [&](const auto& b) { return b.arrives > typed && b.value == '*'; });
  ASSERT_NE(open_at, bytes.end());
  EXPECT_LT(open_at->arrives - typed, 200 * kMs) << "the wall time of the request took no virtual time";
  for (auto it = open_at + 1; it != bytes.end(); ++it) {
    EXPECT_GE(it->arrives - (it - 1)->arrives, line_.char_time());
  }
}

TEST_F(WiflyHttpTest, TheTraceRecordsEachExchange) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  open_and_return();
  ASSERT_EQ(trace_.records.size(), 1u);
  const std::string& fields = trace_.records[0].second;
  EXPECT_THAT(fields, HasSubstr("\"request\":\"GET " + protocol::command_page_target() + " HTTP/1.0\""));
  EXPECT_THAT(fields, HasSubstr("\"status\":200"));
  EXPECT_THAT(fields, HasSubstr("\"outcome\":\"answered\""));
  EXPECT_THAT(fields, HasSubstr("\"bytes\":"));
}

TEST_F(WiflyHttpTest, ARefusedConnectionGivesConnectFailedAndStaysInCommandMode) {
  ClosedPort closed;
  make_with_server(closed.port());
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, HasSubstr("Connect to 127.0.0.1:" + std::to_string(closed.port()) + "\r\n"));
  EXPECT_THAT(opened, EndsWith("Connect FAILED\r\n"));
  EXPECT_EQ(module_->mode(), WiflyModule::Mode::kCommand);
  EXPECT_EQ(after, "$$$") << "a guarded $$$ in command mode is echoed and joins the command line";
  ASSERT_EQ(trace_.records.size(), 1u);
  EXPECT_THAT(trace_.records[0].second, HasSubstr("\"outcome\":\"refused\""));
  EXPECT_EQ(command("show rssi"), "show rssi\r\nERR: ?-Cmd\r\n<4.00> ") << "the line was \"$$$show rssi\"";
}

TEST_F(WiflyHttpTest, AnUnknownServerNameGivesConnectFailed) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  command("set dns name nowhere.test");
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, HasSubstr("Connect FAILED: DNS lookup of nowhere.test failed\r\n"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WiflyHttpTest, AServerThatNeverAnswersLeavesOnlyOpen) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()), {WiflyFault::kServerSilent});
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, EndsWith("*OPEN*"));
  EXPECT_EQ(after, "CMD\r\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WiflyHttpTest, ARefusingServerGivesConnectFailedAndSeesNoRequest) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()), {WiflyFault::kServerRefused});
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, EndsWith("Connect FAILED\r\n"));
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(trace_.records.size(), 1u);
  EXPECT_THAT(trace_.records[0].second, HasSubstr("\"outcome\":\"refused\""));
}

TEST_F(WiflyHttpTest, ASlowServersAnswerComesPastTheWindowAndTheDollarsDropIt) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()), {WiflyFault::kServerSlow});
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, EndsWith("*OPEN*"));
  EXPECT_EQ(after, "CMD\r\n");
  // Without the "$$$" the answer comes, 11 s after the connection opened.
  const Nanos from = machine().now();
  command("open", 10'000 * kMs);
  EXPECT_EQ(line_.text_between(from, machine().now()).find("HTTP/1.1 200 OK"), std::string::npos);
  run_for(2000 * kMs);
  EXPECT_THAT(line_.text_between(from, machine().now()), HasSubstr("*OPEN*HTTP/1.1 200 OK"));
}

TEST_F(WiflyHttpTest, FaultsSwitchedOnAndOffApplyFromTheNextExchange) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  module_->set_fault(WiflyFault::kServerRefused, true);
  EXPECT_THAT(open_and_return().first, EndsWith("Connect FAILED\r\n"));
  command("");  // the "$$$" that joined the command line goes with an error
  module_->set_fault(WiflyFault::kServerRefused, false);
  EXPECT_THAT(open_and_return().first, EndsWith("*CLOS*"));
  EXPECT_TRUE(module_->faults().empty());
}

TEST_F(WiflyHttpTest, ALateAnswerArrivesAfterTheTenSecondWindow) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()), {WiflyFault::kLateAnswer});
  const Nanos from = machine().now();
  const std::string opened = command("open", 10'000 * kMs);
  run_for(3000 * kMs);
  EXPECT_THAT(opened, Not(HasSubstr("*OPEN*")));
  EXPECT_THAT(line_.text_between(from, machine().now()), HasSubstr("*OPEN*HTTP/1.1 200 OK"));
}

// The bytes that reached the chip after `from`, each with its time from then on.
std::vector<std::pair<Nanos, char>> BytesAfter(const RecordingLine& line, Nanos from) {
  std::vector<std::pair<Nanos, char>> out;
  for (const auto& b : line.bytes())
    if (b.arrives > from) out.emplace_back(b.arrives - from, b.value);
  return out;
}

TEST_F(WiflyHttpTest, AtFullSpeedAServerThatAnswersAfter12SecondsTakesNoVirtualTime) {
  // The same exchange with a server that answers at once, on a machine of its own.
  std::vector<std::pair<Nanos, char>> prompt_answer;
  {
    MachineScope fresh;
    RecordingLine line;
    SlowServer prompt(std::chrono::milliseconds(0));
    std::swap(line_, line);
    make_with_server(prompt.port(), {}, HttpTimeouts{});
    const Nanos typed = machine().now();
    command("open", 10'000 * kMs);
    prompt_answer = BytesAfter(line_, typed);
    module_.reset();
    std::swap(line_, line);
    trace_.records.clear();
  }
  SlowServer slow(std::chrono::milliseconds(12'000));
  make_with_server(slow.port(), {}, HttpTimeouts{});
  const auto wall_start = std::chrono::steady_clock::now();
  const Nanos typed = machine().now();
  const std::string opened = command("open", 10'000 * kMs);
  EXPECT_GE(std::chrono::steady_clock::now() - wall_start, std::chrono::seconds(11)) << "the module waited for it";
  EXPECT_THAT(opened, HasSubstr(kPage + "*CLOS*")) << "inside the firmware's window";
  // Byte for byte and nanosecond for nanosecond what the prompt server gave, bar the port.
  const auto slow_answer = BytesAfter(line_, typed);
  ASSERT_EQ(slow_answer.size(), prompt_answer.size());
  for (std::size_t i = 0; i < slow_answer.size(); ++i) EXPECT_EQ(slow_answer[i].first, prompt_answer[i].first) << i;
  ASSERT_EQ(trace_.records.size(), 1u);
  EXPECT_THAT(trace_.records[0].second, HasSubstr("\"outcome\":\"answered\""));
}

struct PacedCase {
  double speed;
  std::chrono::milliseconds server_delay;
  bool within_window;
};

void PrintTo(const PacedCase& c, std::ostream* os) {
  *os << "--speed " << c.speed << ", server after " << c.server_delay.count() << " ms";
}

class WiflyHttpPacedTest : public WiflyHttpTest, public ::testing::WithParamInterface<PacedCase> {};

TEST_P(WiflyHttpPacedTest, TheServersWallTimeCountsInVirtualTimeScaledByTheSpeed) {
  const PacedCase& c = GetParam();
  SlowServer server(c.server_delay);
  make_with_server(server.port());
  machine().set_speed(c.speed);
  const Nanos typed = machine().now();
  const auto [opened, after] = open_and_return();
  machine().set_speed(0);
  const std::string body = kPage + "*CLOS*";
  EXPECT_THAT(opened, HasSubstr("*OPEN*"));
  EXPECT_EQ(opened.find(body) != std::string::npos, c.within_window) << opened;
  if (c.within_window) {
    // The server's latency, as virtual time: its wall time times the speed (give or take
    // the machine's own pace under load).
    Nanos body_at = 0;
    for (const auto& b : line_.bytes())
      if (b.arrives > typed && b.value == '<' && body_at == 0 && line_.text_between(typed, b.arrives).find("\r\n\r\n") != std::string::npos)
        body_at = b.arrives;
    const double latency_s = static_cast<double>(c.server_delay.count()) / 1000 * c.speed;
    EXPECT_GT(static_cast<double>(body_at - typed) / 1e9, 0.5 * latency_s);
  } else {
    EXPECT_EQ(after, "CMD\r\n") << "the $$$ after the window drops the connection; nothing of it follows";
    ASSERT_EQ(trace_.records.size(), 1u);
    EXPECT_THAT(trace_.records[0].second, HasSubstr("\"outcome\":\"dropped\""));
  }
}

// A case within the window leaves most of the window's wall time (10 s / speed) to the
// machine's own latency, which a loaded machine adds to the server's: at --speed 100 the
// whole window is 100 ms of wall time, so a 50 ms server missed it whenever the test's
// threads waited 50 ms for a core.
INSTANTIATE_TEST_SUITE_P(Cases, WiflyHttpPacedTest,
                         ::testing::Values(PacedCase{10, std::chrono::milliseconds(200), true},
                                           PacedCase{100, std::chrono::milliseconds(12'000), false},
                                           PacedCase{20, std::chrono::milliseconds(100), true},
                                           PacedCase{20, std::chrono::milliseconds(12'000), false}));

TEST_F(WiflyHttpTest, ALongAnswerStopsAtTheDollarsAndTheServerIsHeldBack) {
  FloodServer server;
  make_with_server(server.port());
  const Nanos typed = machine().now();
  command("open", 10'000 * kMs);
  type("$$$");
  const Nanos dollars = machine().now();
  run_for(5000 * kMs);
  // What reached the line: the line's rate for the window, then at most one chunk more.
  const std::string all = line_.text_between(typed, machine().now());
  const auto cmd = all.rfind("CMD\r\n");
  ASSERT_NE(cmd, std::string::npos) << "back in command mode";
  EXPECT_EQ(all.find("*CLOS*"), std::string::npos) << "the answer never ended: it was dropped";
  Nanos last_answer_byte = 0;
  for (const auto& b : line_.bytes())
    if (b.arrives > typed && b.value == 'x') last_answer_byte = b.arrives;
  EXPECT_LT(last_answer_byte, dollars + 250 * kMs + (WiflyModule::kLineChunk + 1) * line_.char_time())
      << "nothing of the answer after the guard time and the chunk already under way";
  // The server could send only what the module's buffer and the sockets hold.
  const auto held = server.wait_until_held_back(std::chrono::seconds(10));
  ASSERT_TRUE(held.has_value()) << "the connection never held the server back";
  EXPECT_LT(*held, FloodServer::kAnswerBytes / 4);
  EXPECT_TRUE(server.wait_until_closed(std::chrono::seconds(10))) << "the $$$ closed the connection";
  EXPECT_LT(server.sent(), FloodServer::kAnswerBytes);
  ASSERT_EQ(trace_.records.size(), 1u);
  EXPECT_THAT(trace_.records[0].second, HasSubstr("\"outcome\":\"dropped\""));
}

TEST_F(WiflyHttpTest, DollarsBeforeALateConnectionCallItOffAndTheModuleStaysInCommandMode) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()), {WiflyFault::kLateAnswer});
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, Not(HasSubstr("*OPEN*")));
  run_for(3000 * kMs);
  EXPECT_EQ(module_->mode(), WiflyModule::Mode::kCommand) << "no connection came after the $$$";
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THAT(command("show rssi", 2500 * kMs), HasSubstr("ERR: ?-Cmd")) << "the $$$ joined the command line";
  EXPECT_THAT(command("show rssi", 2500 * kMs), HasSubstr("RSSI=("));
}

TEST(HttpConnection, AServerThatNeverAnswersEndsAtTheReadTimeOut) {
  MutePort mute;
  const auto started = std::chrono::steady_clock::now();
  HttpConnection connection(Endpoint{"127.0.0.1", mute.port()}, "GET / HTTP/1.0\r\n\r\n",
                            {std::chrono::milliseconds(500), std::chrono::milliseconds(100),
                             std::chrono::milliseconds(1000)});
  ASSERT_TRUE(connection.valid()) << "the backlog completes the connection";
  std::string answer;
  EXPECT_EQ(connection.read(WiflyModule::kReceiveBuffer, true, answer), HttpConnection::Read::kTimedOut);
  EXPECT_TRUE(answer.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpConnection, ARefusedConnectionSaysWhy) {
  ClosedPort closed;
  HttpConnection connection(Endpoint{"127.0.0.1", closed.port()}, "GET / HTTP/1.0\r\n\r\n", {});
  EXPECT_FALSE(connection.valid());
  EXPECT_THAT(connection.error(), HasSubstr("refused"));
}

TEST(HttpConnection, AReadTakesNoMoreThanItsRoomAndTheServerWaits) {
  FloodServer server;
  HttpConnection connection(Endpoint{"127.0.0.1", server.port()}, "GET / HTTP/1.0\r\n\r\n", {});
  ASSERT_TRUE(connection.valid());
  std::string answer;
  EXPECT_EQ(connection.read(WiflyModule::kReceiveBuffer, true, answer), HttpConnection::Read::kData);
  EXPECT_EQ(answer.size(), WiflyModule::kReceiveBuffer);
  const auto held = server.wait_until_held_back(std::chrono::seconds(10));
  ASSERT_TRUE(held.has_value());
  EXPECT_LT(*held, FloodServer::kAnswerBytes / 4) << "held back by what the sockets hold, not the whole answer";
}

TEST(HttpConnection, LeavesFromTheModulesOwnAddressWhenGivenOne) {
  LoopbackServer server;
  const Endpoint endpoint{"127.0.0.1", static_cast<std::uint16_t>(server.port())};
  const std::string request = "GET " + protocol::command_page_target() + " HTTP/1.0\r\n\r\n";
  for (const std::string source : {"127.0.0.2", "127.0.0.3", ""}) {
    HttpConnection connection(endpoint, request, {}, source);
    ASSERT_TRUE(connection.valid()) << source << ": " << connection.error();
    std::string answer;
    while (connection.read(WiflyModule::kReceiveBuffer, true, answer) == HttpConnection::Read::kData) answer.clear();
  }
  EXPECT_THAT(server.peers(), ::testing::ElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.1"));
  // An address this machine does not have: no connection, and the reason says which.
  HttpConnection refused(endpoint, request, {}, "192.0.2.1");
  EXPECT_FALSE(refused.valid());
  EXPECT_THAT(refused.error(), HasSubstr("192.0.2.1"));
}

}  // namespace
}  // namespace sim::wifly::testing
