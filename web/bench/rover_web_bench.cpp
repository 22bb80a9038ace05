// rover-web-bench: many robots polling rover-web the way their Wi-Fi modules do. Each
// robot makes one cycle per period, a command fetch and two reports, every request on a
// new HTTP/1.0 connection. Requests start on an open-loop schedule spread evenly over the
// period, so a slow server shows as latency instead of slowing the load down. Loopback
// only, bounded in time and in requests; prints progress each second, then the rate and
// latency percentiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol/report_targets.h"

namespace {

using Clock = std::chrono::steady_clock;

// main fills one of these, and every load thread keeps a reference to it, so it must stay
// unchanged and alive until they are joined.
struct Settings {
  std::string target = "127.0.0.1:8080";
  int robots = 10000;
  double period_s = 12.0;
  double duration_s = 30.0;
  double warmup_s = 2.0;
  std::int64_t max_requests = 0;  // 0: what the duration asks for
  int threads = 2;
  int sources = 8;  // source addresses 127.0.0.1 .. 127.0.0.N, for enough distinct connections
  // Robot r connects from 127.0.0.1 + r, as every robot's module has an address of its own.
  bool address_per_robot = false;
};

// Shared by all load threads and read by the progress thread while they run, hence atomic. A
// request counts once in started and ends in either completed or failed; bad_status is a part of
// completed.
struct Totals {
  std::atomic<std::int64_t> started{0}, completed{0}, failed{0}, bad_status{0}, skipped{0};
};

// Each load thread fills its own, without locks, and main merges them after the join.
struct Outcome {
  std::vector<std::uint32_t> latencies_us;  // requests started after the warm-up
  std::int64_t late_starts = 0;            // started more than 5 ms after their slot
};

// The state of one request between epoll events. sent lets a request that went out in part go on
// from where it stopped.
struct Connection {
  int fd = -1;
  Clock::time_point started;
  std::string request;
  std::size_t sent = 0;
  std::string answer;
  bool measured = false;
};

// The module names the server the firmware is built for; rover-web answers no other name.
const std::string module_head = " HTTP/1.0\r\nHost: " ROVER_SERVER_DNS_NAME "\r\n\r\n";

// With 10000 robots, request 25003 belongs to robot 5003 and falls in round 25003 / 10000 = 2, so
// it is an RSSI report of -(40 + 3) = -43. Request 12003 falls in round 1 and is robot 2003's
// status report with value 3.
std::string request_for(std::int64_t j, int robots) {
  // Request j belongs to robot j % robots; its cycle goes fetch, status, RSSI.
  std::int64_t robot = j % robots;
  switch ((j / robots) % 3) {
    case 0: return "GET " + protocol::command_page_target() + module_head;
    case 1: return "GET " + protocol::status_report_target(static_cast<int>(robot % 5)) + module_head;
    default: return "GET " + protocol::rssi_report_target(static_cast<int>(-(40 + robot % 50))) + module_head;
  }
}

// One thread's share of the schedule: requests index, index + threads, index + 2 * threads and so
// on, so the shares do not overlap and need no coordination. Its sockets and its epoll instance
// belong to that thread alone. run starts the requests that are due, then waits for events, which
// handle turns into progress or a finish.
class LoadThread {
 public:
  LoadThread(const Settings& s, sockaddr_in server, int index, Clock::time_point t0, double rate,
             std::int64_t total, Totals& totals)
      : s_(s), server_(server), index_(index), t0_(t0), rate_(rate), total_(total), totals_(totals) {}

  // To be called once per object: it closes the epoll instance and moves the outcome away at the
  // end.
  Outcome run() {
    epoll_ = epoll_create1(0);
    std::int64_t j = index_;
    const std::int64_t step = s_.threads;
    const auto warmup_end = t0_ + to_duration(s_.warmup_s);
    // Five seconds beyond the load are left for answers still on their way.
    const auto drain_deadline = t0_ + to_duration(s_.duration_s + 5.0);
    std::vector<epoll_event> events(512);
    while (true) {
      auto now = Clock::now();
      // Starts everything that is due, however many slots a delay has let pass, and does not wait
      // for earlier answers. This keeps the load independent of the server's speed.
      while (j < total_ && slot(j) <= now) {
        if (now - slot(j) > std::chrono::milliseconds(5)) ++outcome_.late_starts;
        // Whether a request is measured depends on its slot and not on when it really started, so
        // delays do not change which requests are counted.
        start(j, slot(j) >= warmup_end);
        j += step;
      }
      if (j >= total_ && open_.empty()) break;
      if (now > drain_deadline) break;
      auto wait = j < total_ ? slot(j) - now : std::chrono::milliseconds(50);
      // Clamped to 0 because the slot may have passed since now was read, and to 50 ms so that the
      // loop comes back to check the deadline. The upper bound also keeps the value valid as a
      // nanosecond field.
      timespec ts{0, std::clamp<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), 0,
                                      50'000'000)};
      // This call takes a timeout in nanoseconds; whole milliseconds would be too coarse. The
      // defaults give 2500 requests/s over two threads, so one thread's slots are 0.8 ms apart. An
      // interrupted wait returns -1 and just runs no handler.
      int n = epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
      for (int i = 0; i < n; ++i) handle(events[i].data.fd, events[i].events);
    }
    // Whatever is still open at the deadline counts as failed, which also makes the program's exit
    // status 1.
    for (auto& [fd, c] : open_) {
      ::close(fd);
      totals_.failed++;
    }
    ::close(epoll_);
    return std::move(outcome_);
  }

 private:
  static Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // Computed from j each time instead of adding up intervals, so rounding does not build up: at
  // 2500 requests/s request 2500 is due exactly one second after t0.
  Clock::time_point slot(std::int64_t j) const { return t0_ + to_duration(static_cast<double>(j) / rate_); }

  void start(std::int64_t j, bool measured) {
    totals_.started++;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      totals_.failed++;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Puts off the choice of a local port from bind to connect. The port then has to be unique
    // only together with the destination, so many more connections fit on one source address.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // j % robots is the same robot that request_for picks. With 8 shared sources, request 11 gets
    // index 3 and connects from 127.0.0.4.
    const auto source_index = s_.address_per_robot ? j % s_.robots : j % s_.sources;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(source_index));
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    Connection c;
    c.fd = fd;
    // Taken before connect, so the latency includes setting up the connection.
    c.started = Clock::now();
    c.request = request_for(j, s_.robots);
    c.measured = measured;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    // On a non-blocking socket EINPROGRESS is the normal case; the result of the connect comes
    // later, in handle.
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      totals_.failed++;
      return;
    }
    epoll_event ev{};
    // Writability is what reports that the connect has ended, well or badly.
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    open_.emplace(fd, std::move(c));
  }

  // Erases the connection, so c is a dangling reference afterwards; callers return at once.
  void finish(Connection& c, bool ok) {
    auto latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.started).count();
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    if (!ok) {
      totals_.failed++;
    } else {
      totals_.completed++;
      // An answer with another status still counts as completed and still gives a latency, but it
      // makes the whole run fail.
      if (c.answer.rfind("HTTP/1.1 200", 0) != 0 && c.answer.rfind("HTTP/1.0 200", 0) != 0) totals_.bad_status++;
      if (c.measured) outcome_.latencies_us.push_back(static_cast<std::uint32_t>(latency));
    }
    open_.erase(c.fd);
  }

  // A connection first waits to write and then to read. epoll reports levels here, not edges, so
  // data or room left over brings another event.
  void handle(int fd, std::uint32_t events) {
    auto it = open_.find(fd);
    if (it == open_.end()) return;
    Connection& c = it->second;
    if (events & EPOLLOUT) {
      int error = 0;
      socklen_t len = sizeof error;
      // The result of the non-blocking connect: a refused connection shows up here, before
      // anything is sent.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) return finish(c, false);
      // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
      // SIGPIPE would end the whole program.
      ssize_t n = ::send(fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return finish(c, false);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if (c.sent == c.request.size()) {
        epoll_event ev{};
        // Stops watching for writability once the request is out. An idle socket is nearly always
        // writable, so the loop would otherwise spin until the answer came.
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
      }
      return;
    }
    char buf[2048];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return finish(c, true);  // the server closed: the answer is complete
      // Nothing more for now: the part received stays in c.answer until the next event.
      if (errno == EAGAIN) return;
      return finish(c, false);
    }
  }

  const Settings& s_;
  sockaddr_in server_;
  int index_;
  Clock::time_point t0_;
  double rate_;
  std::int64_t total_;
  Totals& totals_;
  int epoll_ = -1;
  std::unordered_map<int, Connection> open_;
  Outcome outcome_;
};

// Nearest rank on an ascending list, converted from microseconds to milliseconds. For p50 of 5
// values, ceil(2.5) = 3 picks the third, at index 2. An empty list gives 0.
double percentile_ms(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(index, sorted.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"rover-web-bench: many robots polling rover-web as their Wi-Fi modules do", "rover-web-bench"};
  app.add_option("--target", s.target, "rover-web's loopback address HOST:PORT")->capture_default_str();
  app.add_option("--robots", s.robots, "robots polling at once")->check(CLI::Range(1, 1'000'000))->capture_default_str();
  app.add_option("--period", s.period_s, "seconds per robot cycle (fetch + two reports)")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--duration", s.duration_s, "seconds of load")->check(CLI::Range(1.0, 600.0))->capture_default_str();
  app.add_option("--warmup", s.warmup_s, "first seconds left out of the latency figures")
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  app.add_option("--max-requests", s.max_requests, "stop after this many requests (0: as the duration gives)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{100'000'000}));
  app.add_option("--threads", s.threads, "load threads")->check(CLI::Range(1, 64))->capture_default_str();
  app.add_option("--sources", s.sources, "source addresses 127.0.0.1..127.0.0.N")
      ->check(CLI::Range(1, 250))
      ->capture_default_str();
  app.add_flag("--address-per-robot", s.address_per_robot,
               "robot r connects from 127.0.0.1 + r (up to 127.15.66.64 for a million robots)");
  // Parsed by hand and not with the CLI11 macro, so that a bad command line returns 2 and stays
  // distinct from 1, a run with failures.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "rover-web-bench: " << e.what() << " (see --help)\n";
    return 2;
  }

  auto colon = s.target.rfind(':');
  sockaddr_in server{};
  server.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, s.target.substr(0, colon).c_str(), &server.sin_addr) != 1) {
    std::cerr << "rover-web-bench: --target wants an IPv4 HOST:PORT, got '" << s.target << "'\n";
    return 2;
  }
  // The address is in network order, so it is converted before its first byte is taken.
  if ((ntohl(server.sin_addr.s_addr) >> 24) != 127) {
    std::cerr << "rover-web-bench: refusing a target outside the loopback range 127.0.0.0/8\n";
    return 2;
  }
  server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(s.target.substr(colon + 1))));

  // Three requests per robot and period: 10000 robots over 12 s make 2500 requests/s, and 30 s of
  // that 75000 requests.
  const double rate = 3.0 * s.robots / s.period_s;
  std::int64_t total = static_cast<std::int64_t>(rate * s.duration_s);
  // The limit can only shorten the run, not extend it beyond the duration.
  if (s.max_requests > 0) total = std::min(total, s.max_requests);
  std::fprintf(stderr, "rover-web-bench: %d robots, one cycle per %.1f s: %.0f requests/s for %.0f s (%lld requests)\n",
               s.robots, s.period_s, rate, s.duration_s, static_cast<long long>(total));

  Totals totals;
  // Slightly in the future, so the threads have time to start before the first slot and do not
  // begin late.
  const auto t0 = Clock::now() + std::chrono::milliseconds(100);
  // Sized before the threads start and not resized after, so each can store into its own element
  // without a lock.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(s.threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < s.threads; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives the joins.
    threads.emplace_back([&, i] {
      outcomes[static_cast<std::size_t>(i)] = LoadThread{s, server, i, t0, rate, total, totals}.run();
    });
  }
  std::atomic<bool> done{false};
  std::thread progress([&] {
    std::int64_t last = 0;
    int second = 0;
    while (!done) {
      // Sleeps in tenths of a second so that the join at the end waits about 100 ms at most, not a
      // full second.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done) break;
      // The counters are read one after another while the load goes on, so the number in flight is
      // approximate.
      std::int64_t now = totals.completed;
      std::fprintf(stderr, "  %3d s: %lld done (%lld/s), %lld failed, %lld in flight\n", ++second,
                   static_cast<long long>(now), static_cast<long long>(now - last),
                   static_cast<long long>(totals.failed.load()),
                   static_cast<long long>(totals.started - totals.completed - totals.failed));
      last = now;
    }
  });
  for (auto& t : threads) t.join();
  // Runs from t0 to the last thread's end, so the printed rate also covers the time spent waiting
  // for the last answers.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  progress.join();

  std::vector<std::uint32_t> all;
  std::int64_t late = 0;
  for (auto& o : outcomes) {
    all.insert(all.end(), o.latencies_us.begin(), o.latencies_us.end());
    late += o.late_starts;
  }
  // percentile_ms needs this order, and the maximum is then simply the last element.
  std::sort(all.begin(), all.end());
  std::printf("requests    %lld completed, %lld failed, %lld non-200, in %.1f s: %.0f requests/s\n",
              static_cast<long long>(totals.completed.load()), static_cast<long long>(totals.failed.load()),
              static_cast<long long>(totals.bad_status.load()), elapsed, totals.completed / elapsed);
  std::printf("latency ms  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f  (%zu requests after %.0f s warm-up)\n",
              percentile_ms(all, 50), percentile_ms(all, 90), percentile_ms(all, 99),
              all.empty() ? 0.0 : all.back() / 1000.0, all.size(), s.warmup_s);
  std::printf("schedule    %lld requests started over 5 ms late\n", static_cast<long long>(late));
  return totals.failed == 0 && totals.bad_status == 0 ? 0 : 1;
}
