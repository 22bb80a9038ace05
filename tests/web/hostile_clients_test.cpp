// Clients that try to hold the server: bytes dripped behind a whole request, requests too
// large in every part, slow headers on many connections, descriptors run out, and many
// ranges. Throughout each, a robot fetching its command page is answered within a second.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "firmware_parse.h"
#include "http_probe.h"
#include "protocol/report_targets.h"

namespace rover::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void expect_responsive(test::RobotWatch& watch) {
  watch.stop();
  EXPECT_GT(watch.fetches(), 0);
  EXPECT_EQ(watch.unanswered(), 0) << "of " << watch.fetches() << " fetches";
  EXPECT_LT(watch.slowest(), test::kRobotAnswerWithin);
}

// A connection driven byte by byte by the test.
class Attacker {
 public:
  explicit Attacker(int port) : sock_(test::connect_to(port)) {}
  ~Attacker() {
    if (sock_ >= 0) ::close(sock_);
  }
  Attacker(Attacker&& other) noexcept : sock_(std::exchange(other.sock_, -1)), received_(std::move(other.received_)) {}
  bool send(std::string_view bytes) {
    return sock_ >= 0 && ::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads what has arrived; true once the server has closed the connection.
  bool closed_by_server() {
    char buf[4096];
    while (true) {
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return received_; }
  int socket() const { return sock_; }

 private:
  int sock_ = -1;
  std::string received_;
};

// Sends `bytes` one at a time, `every` apart, until each attacker is closed by the server
// or `limit` passes; returns how long the last one lasted.
Clock::duration drip(std::vector<Attacker>& attackers, std::string_view bytes, Clock::duration every,
                     Clock::duration limit) {
  const auto started = Clock::now();
  std::vector<bool> open(attackers.size(), true);
  std::size_t at = 0;
  auto last_close = started;
  while (Clock::now() - started < limit) {
    bool any = false;
    for (std::size_t i = 0; i < attackers.size(); ++i) {
      if (!open[i]) continue;
      if (attackers[i].closed_by_server()) {
        open[i] = false;
        last_close = Clock::now();
        continue;
      }
      any = true;
      attackers[i].send(bytes.substr(at % bytes.size(), 1));
    }
    if (!any) return last_close - started;
    ++at;
    std::this_thread::sleep_for(every);
  }
  return limit;
}

TEST(HostileClients, BytesDrippedBehindAWholeRequestAreCutOffByTheRequestDeadline) {
  // Each connection sends a whole robot request and the start of a second one in the
  // same segment, then drips the rest, one byte far inside any per-byte time-out.
  struct Case {
    const char* name;
    std::string first_segment;
    std::string dripped;
  };
  const Case cases[] = {
      {"HTTP/1.0 request, then a second one",
       test::module_request(protocol::command_page_target()) + "GET " + protocol::command_page_target() +
           " HTTP/1.0\r\nHo",
       "st: 127.0.0.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"},
      {"keep-alive request, then a second one",
       "GET " + protocol::command_page_target() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET " +
           protocol::command_page_target() + " HTTP/1.1\r\nHo",
       "st: 127.0.0.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"},
      {"keep-alive request, then a body dripped",
       "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Type: application/json\r\nContent-Length: 40\r\n\r\n{",
       "\"code\": 1                                                 "},
  };
  constexpr auto deadline = 1500ms;
  test::TestServer server{[&](Config& config) { config.request_timeout_ms = 1500; }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RobotWatch watch{server.port()};
    std::vector<Attacker> attackers;
    for (int i = 0; i < 2; ++i) {
      attackers.emplace_back(server.port());
      ASSERT_TRUE(attackers.back().send(c.first_segment));
    }
    auto lasted = drip(attackers, c.dripped, 100ms, 10s);
    EXPECT_LT(lasted, deadline + 1s);
    for (auto& a : attackers) EXPECT_EQ(a.received().rfind("HTTP/1.1 200", 0), 0u) << a.received();
    expect_responsive(watch);
  }
  EXPECT_TRUE(server.app().service().queue_json()["queue"].empty());
}

TEST(HostileClients, OversizeRequestsGetTheir4xxAtOnceAndHoldNoMemory) {
  // Each request is pushed for as long as the server reads it, up to 300 MB, from a
  // thread of its own, while the test waits for the answer.
  struct Case {
    const char* name;
    std::string head;
    std::string filler;  // repeated after the head
    int status;
  };
  const Case cases[] = {
      {"300 MB body with its length",
       "POST /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 314572800\r\n\r\n",
       std::string(65536, ' '), 413},
      {"body without a length, chunked",
       "POST /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + std::string(65536, ' ') + "\r\n", 413},
      {"robot request with a 300 MB header",
       "GET " + protocol::command_page_target() + " HTTP/1.0\r\nX-Big: ", std::string(65536, 'a'), 431},
      {"100,000 headers", "GET " + protocol::command_page_target() + " HTTP/1.0\r\n", "X-A: 1\r\n", 431},
      {"a hundred short headers",
       "GET " + protocol::command_page_target() + " HTTP/1.0\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 100; ++i) fields += "A: 1\r\n";
             return fields + "\r\n";
           }(),
       "", 431},
      {"300 MB request line", "GET " + protocol::command_page_target() + "?x=", std::string(65536, 'a'), 414},
  };
  test::TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RobotWatch watch{server.port()};
    const std::size_t memory_before = test::resident_bytes();
    Attacker attacker{server.port()};
    ASSERT_TRUE(attacker.send(c.head));
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      if (c.filler.empty()) return;
      std::string block;
      while (block.size() < 65536) block += c.filler;
      for (std::size_t sent = 0; sent < 300u * 1024 * 1024 && !stop;) {
        pollfd p{attacker.socket(), POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::send(attacker.socket(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
    });
    std::string answer;
    const auto started = Clock::now();
    while (Clock::now() - started < 2s && answer.find("\r\n\r\n") == std::string::npos) {
      attacker.closed_by_server();
      answer = attacker.received();
      pollfd p{attacker.socket(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    const auto took = Clock::now() - started;
    stop = true;
    pusher.join();
    EXPECT_EQ(test::split_answer(answer).status, c.status) << answer.substr(0, 200);
    EXPECT_LT(took, 1s);
    EXPECT_LT(test::resident_bytes(), memory_before + 32 * 1024 * 1024);
    expect_responsive(watch);
  }
}

TEST(HostileClients, SlowHeadersOnManyConnectionsHoldNothing) {
  test::TestServer server{[](Config& config) {
    config.request_timeout_ms = 2000;
    config.threads = 1;
  }};
  test::RobotWatch watch{server.port()};
  std::vector<Attacker> attackers;
  for (int i = 0; i < 50; ++i) {
    attackers.emplace_back(server.port());
    ASSERT_TRUE(attackers.back().send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  std::atomic<bool> attacking{true};
  Clock::duration lasted{};
  std::thread dripping([&] {
    lasted = drip(attackers, "X-Slow: yes\r\n", 100ms, 10s);
    attacking = false;
  });
  // While the headers drip: the page, the API, and a robot request in two segments.
  int served_during_attack = 0;
  while (attacking) {
    for (const char* path : {"/", "/api/state", "/static/app.js"}) {
      auto started = Clock::now();
      auto raw = test::raw_exchange(server.port(), "GET " + std::string{path} + " HTTP/1.0\r\n\r\n", 1s);
      EXPECT_EQ(test::split_answer(raw).status, 200) << path;
      EXPECT_LT(Clock::now() - started, 1s) << path;
    }
    Attacker robot{server.port()};
    auto started = Clock::now();
    robot.send("GET " + protocol::rssi_report_target(-61) + " HTTP/1.0\r\n");
    std::this_thread::sleep_for(100ms);  // the second segment comes a moment later
    robot.send("Host: 127.0.0.1\r\n\r\n");
    while (!robot.closed_by_server() && Clock::now() - started < 1s) {
      pollfd p{robot.socket(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    EXPECT_EQ(robot.received().rfind("HTTP/1.1 200", 0), 0u) << robot.received();
    EXPECT_LT(Clock::now() - started, 1s);
    ++served_during_attack;
  }
  dripping.join();
  EXPECT_GT(served_during_attack, 0);
  EXPECT_LT(lasted, 2000ms + 1s);  // every slow connection cut off at its deadline
  expect_responsive(watch);
}

TEST(HostileClients, ManyRangesGetTheWholeFileOnce) {
  test::TestServer server;
  const auto file_size = std::filesystem::file_size(std::filesystem::path{ROVER_WEB_SOURCE_STATIC_DIR} / "app.js");
  std::string many = "bytes=";
  for (int i = 0; i < 1000; ++i) many += "0-,";
  many.pop_back();
  test::RobotWatch watch{server.port()};
  for (const std::string& range : {many, std::string{"bytes=0-9"}, std::string{"bytes=0-0,5-5"}}) {
    for (int i = 0; i < 20; ++i) {
      auto raw = test::raw_exchange(server.port(), "GET /static/app.js HTTP/1.0\r\nRange: " + range + "\r\n\r\n");
      auto answer = test::split_answer(raw);
      EXPECT_EQ(answer.status, 200) << range.substr(0, 20);
      EXPECT_EQ(answer.body.size(), file_size);
      EXPECT_EQ(answer.head.find("multipart"), std::string::npos);
    }
  }
  expect_responsive(watch);
}

TEST(HostileClients, AtTheConnectionCapTheLongestWaitingGoesFirst) {
  test::TestServer server{[](Config& config) { config.max_connections = 16; }};
  std::vector<test::IdleConnection> idle;
  for (int i = 0; i < 40; ++i) idle.emplace_back(server.port());
  test::RobotWatch watch{server.port()};
  auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 50);  // let the robot fetch a while
  }
  EXPECT_LE(server.app().server().open_connections(), 16u + 1);
  expect_responsive(watch);
}

// A client that pipelines `requests` requests for a file of 16 KiB (`big.js` in the
// folder below) over a 1 KB receive window and never reads an answer: more than the
// kernel buffers on loopback (about 1.6 MB), so the server's writes stop.
int open_non_reader(int port, int requests) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int window = 1024;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += "GET /static/big.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(sock, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sock;
}

// A static folder with the page and a file of 16 KiB.
class PageWithBigFile {
 public:
  PageWithBigFile() {
    std::filesystem::copy(ROVER_WEB_SOURCE_STATIC_DIR, dir_.path(), std::filesystem::copy_options::recursive);
    std::ofstream{dir_.path() / "big.js"} << std::string(16 * 1024, 'x');
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

TEST(HostileClients, ClientsThatNeverReadHoldNoPlaceForLong) {
  PageWithBigFile page;
  test::TestServer server{[&](Config& config) {
    config.max_connections = 32;
    config.static_dir = page.path();
  }};
  std::vector<int> hogs;
  for (int i = 0; i < 96; ++i) hogs.push_back(open_non_reader(server.port(), 99));
  test::RobotWatch watch{server.port()};
  auto until = Clock::now() + 2000ms;
  while (Clock::now() < until) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 50);
  }
  // The watching robot fetches from the same queue: it stops before the stop is queued, so
  // that the fetch below is the one that must take it (the hogs stay).
  expect_responsive(watch);
  // The emergency stop still reaches the robot: it is queued and fetched.
  auto stop = test::raw_exchange(server.port(), "POST /api/stop HTTP/1.1\r\nHost: localhost\r\n"
                                                "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                                "Connection: close\r\n\r\n{}");
  EXPECT_EQ(test::split_answer(stop).status, 201) << stop;
  EXPECT_EQ(test::firmware_command_code(test::module_capture(
                test::raw_exchange(server.port(), test::module_request(protocol::command_page_target())))),
            0);
  EXPECT_LE(server.app().server().open_connections(), 32u + 1);
  for (int sock : hogs) {
    if (sock >= 0) ::close(sock);
  }
}

TEST(HostileClients, AClientThatNeverReadsLosesItsConnectionWithinTheWriteDeadline) {
  PageWithBigFile page;
  test::TestServer server{[&](Config& config) { config.static_dir = page.path(); }};
  int hog = open_non_reader(server.port(), 99);
  ASSERT_GE(hog, 0);
  // Its answers stop going out once the window is full; the deadline (5 s and the
  // answer's bytes at 32 KiB/s) then closes it, though it is the only client.
  bool closed = false;
  for (auto until = Clock::now() + 10s; !closed && Clock::now() < until;) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 100);
    closed = server.app().server().open_connections() == 0;
  }
  EXPECT_TRUE(closed);
  ::close(hog);
}

TEST(HostileClients, TheLastPlacesAreTheRobots) {
  // 40 places, the last 4 kept for the robot's paths.
  test::TestServer server{[](Config& config) { config.max_connections = 40; }};
  std::vector<test::IdleConnection> idle;
  for (int i = 0; i < 37; ++i) idle.emplace_back(server.port());
  for (auto until = Clock::now() + 2s; server.app().server().open_connections() < 37 && Clock::now() < until;) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 10);
  }
  auto page = test::split_answer(
      test::raw_exchange(server.port(), "GET /api/state HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(page.status, 503);
  auto robot =
      test::split_answer(test::raw_exchange(server.port(), test::module_request(protocol::command_page_target())));
  EXPECT_EQ(robot.status, 200);
}

// The process's CPU use over `window`: a spinning accept loop would use all of it.
double cpu_share(const test::ChildServer& child, std::chrono::milliseconds window) {
  auto before = child.cpu_time();
  auto until = Clock::now() + window;
  while (Clock::now() < until) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 50);
  }
  return static_cast<double>((child.cpu_time() - before).count()) / static_cast<double>(window.count());
}

TEST(HostileClients, WithFewDescriptorsTheServerNeitherSpinsNorStopsServing) {
  // 64 descriptors, a third of them open already when the server starts (as a shell or
  // harness may leave them), and ten times as many connections held open against them.
  test::ChildServer child{{}, 64, 20};
  ASSERT_GT(child.port(), 0);
  std::vector<test::IdleConnection> idle;
  for (int i = 0; i < 640; ++i) idle.emplace_back(child.port());
  test::RobotWatch watch{child.port()};
  EXPECT_LT(cpu_share(child, 1500ms), 0.3);
  expect_responsive(watch);
  const std::string errors = child.errors();
  EXPECT_NE(errors.find("the descriptor limit is 64"), std::string::npos) << errors;
  // The cap holds on every worker, however slowly the others run: connections never take
  // the descriptors kept for the store, the files and the sanitizers (which need a pipe
  // for some checks and, finding none, stop the process).
  EXPECT_EQ(errors.find("out of file descriptors"), std::string::npos) << errors;
}

TEST(HostileClients, ViewersHoldingEveryPlaceGiveWayToTheRobot) {
  // More viewers allowed than descriptors: once they hold every place, a newcomer closes
  // the connection that made no progress for longest, an event stream too, so a robot
  // is answered at once, and the server does not spin.
  test::ChildServer child{{"--max-streams", "200"}, 64};
  ASSERT_GT(child.port(), 0);
  std::vector<std::unique_ptr<test::EventStreamReader>> viewers;
  for (int i = 0; i < 80; ++i) viewers.push_back(std::make_unique<test::EventStreamReader>(child.port()));
  int live = 0;
  for (auto& viewer : viewers) live += viewer->wait_for("event: hello", 1s) ? 1 : 0;
  EXPECT_GT(live, 0);
  for (int round = 0; round < 5; ++round) {
    auto started = Clock::now();
    auto fetched = test::raw_exchange(child.port(), test::module_request(protocol::command_page_target()), 1s);
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(test::split_answer(fetched).status, 200) << fetched;
  }
  EXPECT_LT(cpu_share(child, 1000ms), 0.3);
}

}  // namespace
}  // namespace rover::web
