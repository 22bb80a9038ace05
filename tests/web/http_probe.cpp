// Raw-socket and in-process server helpers for the rover-web tests.
#include "http_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include "protocol/report_targets.h"

namespace rover::web::test {

// Opens loopback connections, runs servers in-process or as a child process, and gathers what they
// send back for the tests to judge. connect_to makes the sockets, and read_until collects bytes
// under a steady-clock deadline for the exchanges, the event stream, the watching robot and a
// child's start-up line. Servers are asked for port 0 by default, so the real port is known only
// once start() has returned or the child has printed it. Set-up failures go through ADD_FAILURE,
// which does not stop the caller, so an object may live on with -1 as its port or descriptor.
int connect_to(int port, const std::string& source) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the kernel picks a free one and only the address is fixed.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(sock);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

namespace {

// Appends what arrives within the deadline; false on time-out, true when the peer closed
// or `until` returned true.
bool read_until(int sock, std::string& out, std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& until) {
  char buf[4096];
  // The condition is tested before each wait, so text already in `out` ends the call without
  // touching the descriptor.
  while (!until()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than one counts as time-out. This also keeps
    // a negative value from poll, which would then wait without end.
    if (left.count() <= 0) return false;
    pollfd p{sock, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the top, where the time left is worked
    // out anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(sock, buf, sizeof buf);  // sockets and pipes alike
    // Zero is an orderly close and a negative result an error such as a reset; both mean that
    // nothing more will come.
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  // The random number and the process id keep test programs that run at the same time in separate
  // folders.
  path_ = std::filesystem::temp_directory_path() / ("rover-web-test-" + std::to_string(rd()) + std::to_string(::getpid()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ec);
}

TestServer::TestServer(std::function<void(Config&)> adjust, WallClock clock, StoreKind store)
    : database_(dir_.path() / "test.db") {
  Config config;
  config.listen = {"127.0.0.1", 0};
  config.database = database_;
  if (store == StoreKind::postgresql) config.store_url = new_store_address(store, dir_.path());
  config.static_dir = ROVER_WEB_SOURCE_STATIC_DIR;
  // Runs after the defaults are set, so a test can replace any of them, the store address
  // included.
  if (adjust) adjust(config);
  // Taken after `adjust`, so database() names the store the server was really given.
  database_ = config.store_url.empty() ? config.database : std::filesystem::path{config.store_url};
  app_ = std::make_unique<WebApp>(config, std::move(clock));
  port_ = app_->start();
  if (port_ <= 0) ADD_FAILURE() << "test server did not start";
}

// Members are destroyed in reverse order: app_ goes before dir_ removes the folder that holds its
// database.
TestServer::~TestServer() { app_->stop(); }

std::string raw_exchange_from(const std::string& source, int port, std::string_view request,
                              std::chrono::milliseconds timeout) {
  int sock = connect_to(port, source);
  if (sock < 0) {
    ADD_FAILURE() << "cannot connect to port " << port << (source.empty() ? "" : " from " + source);
    return {};
  }
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  // The condition never holds, so only the peer's end of the connection counts as success; a
  // request after which the server keeps the connection open runs into the time-out.
  bool closed = read_until(sock, out, std::chrono::steady_clock::now() + timeout, [] { return false; });
  ::close(sock);
  if (!closed) ADD_FAILURE() << "server did not close the connection within " << timeout.count() << " ms";
  return out;
}

std::optional<std::string> try_raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  int sock = connect_to(port);
  if (sock < 0) return std::nullopt;
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  bool closed = read_until(sock, out, std::chrono::steady_clock::now() + timeout, [] { return false; });
  ::close(sock);
  // A partial answer is dropped here, while raw_exchange_from returns it along with the failure.
  if (!closed) return std::nullopt;
  return out;
}

std::string raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  return raw_exchange_from({}, port, request, timeout);
}

HttpAnswer split_answer(const std::string& raw) {
  HttpAnswer answer;
  std::size_t end = raw.find("\r\n\r\n");
  // Without an empty line `end` is npos, so the whole text becomes the head and the body stays
  // empty.
  answer.head = raw.substr(0, end);
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence at least 12
  // characters; anything shorter or of another form leaves status 0.
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() >= 12) answer.status = std::stoi(raw.substr(9, 3));
  return answer;
}

IdleConnection::IdleConnection(int port) : sock_(connect_to(port)) {}

IdleConnection::~IdleConnection() {
  if (sock_ >= 0) ::close(sock_);
}

std::string module_request(std::string_view path) {
  // The module names the server the firmware is built for.
  return "GET " + std::string{path} + " HTTP/1.0\r\nHost: " + default_server_names().front() + "\r\n\r\n";
}

std::int64_t query_number(const std::filesystem::path& database, const std::string& sql) {
  // A PostgreSQL address travels in the same path type as a file name, so its text decides which
  // way to query.
  if (is_postgresql(database.string())) {
    auto rows = query_rows(database.string(), sql);
    if (rows.empty() || rows[0].empty()) {
      ADD_FAILURE() << "query gave no rows: " << sql;
      return -1;
    }
    // An empty first column counts as 0, whereas a missing row fails the test and gives -1.
    return std::stoll(rows[0][0].empty() ? "0" : rows[0][0]);
  }
  sqlite3* db = nullptr;
  std::int64_t result = -1;
  // Opened read-only, a wrong path is an error instead of a new empty database.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      result = sqlite3_column_int64(s, 0);
    } else {
      ADD_FAILURE() << "query failed: " << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

EventStreamReader::EventStreamReader(int port) : EventStreamReader(port, "", "") {}

EventStreamReader::EventStreamReader(int port, const std::string& source, const std::string& extra_headers,
                                     const std::string& target)
    : sock_(connect_to(port, source)) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + extra_headers + "\r\n";
  if (sock_ < 0) {
    ADD_FAILURE() << "cannot connect the event stream";
    return;
  }
  ::send(sock_, request.data(), request.size(), MSG_NOSIGNAL);
}

EventStreamReader::~EventStreamReader() {
  if (sock_ >= 0) ::close(sock_);
}

bool EventStreamReader::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  if (sock_ < 0) return false;
  // received_ is kept between calls, so text that came during an earlier wait is found at once.
  read_until(sock_, received_, std::chrono::steady_clock::now() + timeout,
             [&] { return received_.find(text) != std::string::npos; });
  // read_until also returns true when the server closed the stream, so the text itself has to be
  // looked for again.
  return received_.find(text) != std::string::npos;
}

std::size_t resident_bytes() {
  std::ifstream status{"/proc/self/status"};
  std::string line;
  while (std::getline(status, line)) {
    // The figure is in kB: "VmRSS:   20480 kB" gives 20480 * 1024 = 20971520 bytes, as stoull
    // skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

RobotWatch::RobotWatch(int port, std::chrono::milliseconds interval, std::chrono::seconds limit) {
  // Started in the constructor's body, when stop_ and the figures are initialised, although
  // thread_ is declared before them.
  thread_ = std::thread([this, port, interval, limit] {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string request = module_request(protocol::command_page_target());
    // At least one fetch, however soon the watch is stopped.
    while ((fetches_ == 0 || !stop_) && std::chrono::steady_clock::now() < end) {
      auto started = std::chrono::steady_clock::now();
      std::string answer;
      int sock = connect_to(port);
      if (sock >= 0) {
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
        read_until(sock, answer, started + kRobotAnswerWithin, [] { return false; });
        ::close(sock);
      }
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      ++fetches_;
      // A failed connection leaves `answer` empty and so counts as unanswered too.
      if (answer.rfind("HTTP/1.1 200", 0) != 0 || took >= kRobotAnswerWithin) ++unanswered_;
      slowest_ = std::max(slowest_, took);
      // Counted from the start of the fetch: with 100 ms and an answer after 30 ms the robot waits
      // 70 ms more, and after a slower fetch than the interval it goes on at once. The wait is cut
      // into short sleeps so that stop() is not held up for a whole interval.
      auto next = started + interval;
      while (!stop_ && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(10ms);
    }
  });
}

RobotWatch::~RobotWatch() { stop(); }

void RobotWatch::stop() {
  stop_ = true;
  // The join puts the thread's writes to the plain counters before the caller's reads. A second
  // call, as from the destructor, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

ChildServer::ChildServer(std::vector<std::string> args, int descriptor_limit, int open_at_start) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // The program's path becomes argv[0], and the caller's arguments follow the defaults.
  args.insert(args.begin(), {ROVER_WEB_BINARY, "--listen", "127.0.0.1:0", "--db", (dir_.path() / "child.db").string()});
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    // These take the lowest free numbers, from 3 up, and stay open across execv because O_CLOEXEC
    // is not given.
    for (int i = 0; i < open_at_start; ++i) ::open("/dev/null", O_RDONLY);
    // Lowered only after the extra descriptors are open, so the limit cannot make those opens
    // fail.
    if (descriptor_limit > 0) {
      rlimit limit{static_cast<rlim_t>(descriptor_limit), static_cast<rlim_t>(descriptor_limit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  err_fd_ = err[0];
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  std::string text;
  // The text after the address is awaited so that the port's digits are complete even if the line
  // comes in pieces. The parent's write ends are closed by now, so a child that dies early ends
  // the wait at once.
  read_until(out[0], text, std::chrono::steady_clock::now() + 10s,
             [&] { return text.find("/ (") != std::string::npos; });
  ::close(out[0]);
  auto at = text.find("127.0.0.1:");
  if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 10);
  if (port_ <= 0) ADD_FAILURE() << "rover-web did not start: " << text << errors();
}

ChildServer::~ChildServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 500 waits of 10 ms give the child about 5 s to end by itself.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    // If the loop has already reaped the child, this gives -1 and not 0, so no SIGKILL goes to a
    // process id that may be in use again.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::chrono::milliseconds ChildServer::cpu_time() const {
  std::ifstream stat{"/proc/" + std::to_string(pid_) + "/stat"};
  std::string text{std::istreambuf_iterator<char>{stat}, {}};
  // The program name before this stands in parentheses and may itself hold blanks or parentheses,
  // so counting begins after the last one, at field 3.
  std::istringstream fields{text.substr(text.rfind(')') + 2)};
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  // With 100 ticks a second, 250 ticks are 2500 ms.
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::string ChildServer::errors() {
  char buf[4096];
  ssize_t n;
  while (err_fd_ >= 0 && (n = ::read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
  // Holds everything read since the start, not just what this call added; the descriptor is
  // non-blocking, so the loop ends when the pipe is empty.
  return err_;
}

}  // namespace rover::web::test
