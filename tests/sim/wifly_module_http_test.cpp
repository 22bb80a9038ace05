// The module model's HTTP client against a real server on the loopback interface: the
// request it makes, the raw answer between *OPEN* and *CLOS*, virtual time standing still
// meanwhile, and the failure notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "wifly_module_fixture.h"

namespace sim::wifly::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A web server on an ephemeral loopback port, in a thread of its own for the test's life.
class LoopbackServer {
 public:
  LoopbackServer() {
    // The handler runs on a thread of the HTTP server, not on the test's, so both lists are
    // guarded by mutex_. Paths outside /Telvora/ match no route and are not recorded.
    server_.Get(R"(/Telvora/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        // A typical entry is "GET /Telvora/feed/index.php HTTP/1.0 Host=rover-web.test". It is
        // stored before the answer goes out, so a client holding the answer can count on finding
        // its request here.
        requests_.push_back(req.method + " " + req.target + " " + req.version + " Host=" +
                            req.get_header_value("Host"));
        peers_.push_back(req.remote_addr);
      }
      res.set_content("<html><body>1>3</body></html>", "text/html");
    });
    // Binding here rather than in the thread means port_ is set before the thread starts, so
    // port() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on: connections wait in its backlog until accepted.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // stop() only reaches an accept loop that has started; give it a bounded time to.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // listen_after_bind() returns only once the server is stopped, so the join has to come second.
    // Without the join, destroying a joinable std::thread would terminate the program.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so a test can index it while the server thread may still
  // append.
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
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // bind() does not report the port it chose, so the address is read back. It comes in network
    // byte order, hence the ntohs below.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The descriptor stays open for the object's life, which keeps the port from being handed to
  // another socket while a test expects refusals from it.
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
  // bound_ is built before this body runs, so the socket already has its port when it starts to
  // listen. The kernel then completes handshakes by itself, and a client gets past connecting and
  // waits for data.
  MutePort() { ::listen(bound_.fd(), 4); }
  std::uint16_t port() const { return bound_.port(); }

 private:
  ClosedPort bound_;
};

class RecordingTrace final : public TraceSink {
 public:
  void record(Nanos t, std::string_view ev, std::string_view fields) override {
    // Other events are dropped, so records.size() counts HTTP exchanges alone. The fields arrive
    // as a view and are copied to outlive the call.
    if (ev == "wifly_http") records.push_back({t, std::string(fields)});
  }
  std::vector<std::pair<Nanos, std::string>> records;
};

// Adds a server and a trace to the module fixture. A test calls make_with_server() first, which
// leaves the module in command mode and configured for the request, and then open_and_return().
class WiflyHttpTest : public WiflyModuleTest {
 protected:
  void make_with_server(std::uint16_t port, WiflyFaultSet faults = {}) {
    auto config = test_config();
    // The module is still told port 80 and a host name. This entry leads both to the test's
    // ephemeral port, which is the one the "Connect to" line shows.
    config.servers.add("rover-web.test", 80, Endpoint{"127.0.0.1", port});
    config.faults = std::move(faults);
    config.http_timeouts = {std::chrono::milliseconds(2000), std::chrono::milliseconds(3000),
                            std::chrono::milliseconds(10000)};
    make(config);
    // The sink is attached before power-up, so exchanges from the module's start onwards are
    // recorded.
    machine().set_trace(&trace_);
    power_up();
    enter_command_mode();
    command("set wlan phrase PASSPHRASE0123456789");
    command("join TestNet");
    // The '$' in the last setting stands for a space: the server receives "GET
    // /Telvora/feed/index.php".
    for (const char* setting : {"set ip proto 18", "set dns name rover-web.test", "set ip host 0", "set ip remote 80",
                                "set option format 1", "set com remote GET$/Telvora/feed/index.php"}) {
      command(setting);
    }
  }
  // "open", its 10 s window, then "$$$" and its window, as the firmware does it.
  std::pair<std::string, std::string> open_and_return() {
    const std::string opened = command("open", 10'000 * kMs);
    // Taken after the window of "open" has passed, so the second string holds only what follows
    // "$$$". It tells the mode as well: "CMD" alone means the module was in data mode, "$$$CMD"
    // that it was in command mode and echoed the characters.
    const Nanos from = machine().now();
    type("$$$");
    run_for(1000 * kMs);
    return {opened, line_.text_between(from, machine().now())};
  }
  // trace_ belongs to this class and is destroyed before the base fixture's members, so the
  // machine must drop its pointer first.
  void TearDown() override { machine().set_trace(nullptr); }

  RecordingTrace trace_;
};

TEST_F(WiflyHttpTest, OpenPassesTheServersRawAnswerBetweenOpenAndClos) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  const auto [opened, after] = open_and_return();
  // The order is the echo of the command, the connect line, the prompt, and only then *OPEN*.
  EXPECT_THAT(opened, StartsWith("open\r\nConnect to 127.0.0.1:" + std::to_string(server.port()) + "\r\n<4.00> *OPEN*"));
  EXPECT_THAT(opened, HasSubstr("*OPEN*HTTP/1.1 200 OK\r\n"));
  // The blank line ends the headers. *CLOS* follows the last byte of the body directly, with no
  // line break added.
  EXPECT_THAT(opened, HasSubstr("\r\n\r\n<html><body>1>3</body></html>*CLOS*"));
  EXPECT_THAT(opened, EndsWith("*CLOS*"));
  EXPECT_EQ(after, "CMD\r\n") << "back in data mode after *CLOS*, and $$$ returns to command mode";
  ASSERT_EQ(server.requests().size(), 1u);
  // The Host header carries the configured DNS name, not the address it resolved to.
  EXPECT_EQ(server.requests()[0], "GET /Telvora/feed/index.php HTTP/1.0 Host=rover-web.test");
}

TEST_F(WiflyHttpTest, TheAnswerFollowsTheConnectLineAtTheLineRate) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  const Nanos typed = machine().now();
  command("open", 10'000 * kMs);
  const auto& bytes = line_.bytes();
  // Bytes from the set-up are skipped by their arrival time. The connect line and prompt contain
  // no '*', so the first one found begins *OPEN*.
  const auto open_at = std::find_if(bytes.begin(), bytes.end(), [&](const auto& b) { return b.arrives > typed && b.value == '*'; });
  ASSERT_NE(open_at, bytes.end());
  EXPECT_LT(open_at->arrives - typed, 200 * kMs) << "the wall time of the request took no virtual time";
  // Each byte is compared with the one before it, from the second character of *OPEN* to the end,
  // so an answer delivered in one burst would fail.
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
  EXPECT_THAT(fields, HasSubstr("\"request\":\"GET /Telvora/feed/index.php HTTP/1.0\""));
  EXPECT_THAT(fields, HasSubstr("\"status\":200"));
  EXPECT_THAT(fields, HasSubstr("\"outcome\":\"answered\""));
  // Only the presence of the count is checked, as its value depends on the headers the server
  // library adds.
  EXPECT_THAT(fields, HasSubstr("\"bytes\":"));
}

TEST_F(WiflyHttpTest, ARefusedConnectionGivesConnectFailedAndStaysInCommandMode) {
  ClosedPort closed;
  make_with_server(closed.port());
  const auto [opened, after] = open_and_return();
  EXPECT_THAT(opened, HasSubstr("Connect to 127.0.0.1:" + std::to_string(closed.port()) + "\r\n"));
  EXPECT_THAT(opened, EndsWith("Connect FAILED\r\n"));
  // A failed connect never enters data mode, which is why the "$$$" below is echoed.
  EXPECT_EQ(module_->mode(), WiflyModule::Mode::kCommand);
  EXPECT_EQ(after, "$$$CMD\r\n") << "a guarded $$$ in command mode still answers CMD";
  ASSERT_EQ(trace_.records.size(), 1u);
  EXPECT_THAT(trace_.records[0].second, HasSubstr("\"outcome\":\"refused\""));
}

TEST_F(WiflyHttpTest, AnUnknownServerNameGivesConnectFailed) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()));
  // Replaces the name set by make_with_server() with one that has no entry in config.servers. The
  // real server keeps running, so its empty request list shows that the failed lookup sent
  // nothing.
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
  // The silence is produced by the module model, not by the network: the server is up but never
  // sees a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WiflyHttpTest, ALateAnswerArrivesAfterTheTenSecondWindow) {
  LoopbackServer server;
  make_with_server(static_cast<std::uint16_t>(server.port()), {WiflyFault::kLateAnswer});
  // Taken before "open", so the last check searches the full 13 s. As the first 10 s hold no
  // *OPEN*, it must have come in the 3 s after them.
  const Nanos from = machine().now();
  const std::string opened = command("open", 10'000 * kMs);
  run_for(3000 * kMs);
  EXPECT_THAT(opened, Not(HasSubstr("*OPEN*")));
  EXPECT_THAT(line_.text_between(from, machine().now()), HasSubstr("*OPEN*HTTP/1.1 200 OK"));
}

TEST(HttpExchange, AServerThatNeverAnswersEndsAtTheReadTimeOut) {
  MutePort mute;
  const auto started = std::chrono::steady_clock::now();
  const HttpResult result = http_exchange(Endpoint{"127.0.0.1", mute.port()}, "GET / HTTP/1.0\r\n\r\n",
                                          {std::chrono::milliseconds(500), std::chrono::milliseconds(100),
                                           std::chrono::milliseconds(1000)});
  // The handshake succeeds through the backlog, so the outcome is a time-out and not a refusal.
  EXPECT_EQ(result.outcome, HttpOutcome::kTimedOut);
  EXPECT_TRUE(result.answer.empty());
  // A loose wall-clock bound: the largest limit passed is 1 s, and the rest is room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpExchange, ARefusedConnectionSaysWhy) {
  ClosedPort closed;
  const HttpResult result = http_exchange(Endpoint{"127.0.0.1", closed.port()}, "GET / HTTP/1.0\r\n\r\n", {});
  EXPECT_EQ(result.outcome, HttpOutcome::kRefused);
  EXPECT_THAT(result.error, HasSubstr("refused"));
}

TEST(HttpExchange, LeavesFromTheModulesOwnAddressWhenGivenOne) {
  LoopbackServer server;
  const Endpoint endpoint{"127.0.0.1", static_cast<std::uint16_t>(server.port())};
  const std::string request = "GET /Telvora/feed/index.php HTTP/1.0\r\n\r\n";
  // On Linux the whole 127/8 block is loopback, so the first two sources can be bound without
  // set-up. The empty one leaves the choice to the kernel.
  for (const std::string source : {"127.0.0.2", "127.0.0.3", ""}) {
    const HttpResult result = http_exchange(endpoint, request, HttpTimeouts{}, source);
    EXPECT_EQ(result.outcome, HttpOutcome::kAnswered) << source << ": " << result.error;
  }
  // The exchanges run one after another, so the peers are in the order of the loop.
  EXPECT_THAT(server.peers(), ::testing::ElementsAre("127.0.0.2", "127.0.0.3", "127.0.0.1"));
  // An address this machine does not have: no connection, and the reason says which.
  const HttpResult refused = http_exchange(endpoint, request, HttpTimeouts{}, "192.0.2.1");
  // The source is from a block reserved for documentation. Failing to bind it is reported as
  // kRefused too, so the error text is what tells it from a server's refusal.
  EXPECT_EQ(refused.outcome, HttpOutcome::kRefused);
  EXPECT_THAT(refused.error, HasSubstr("192.0.2.1"));
}

}  // namespace
}  // namespace sim::wifly::testing
