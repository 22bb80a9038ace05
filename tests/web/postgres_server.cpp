// The guard is a shell: it runs initdb and pg_ctl start, says "ready", and waits for its
// stdin to close to run pg_ctl stop (immediate) and remove the folder.
#include "postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace rover::web::test {

namespace {

// The newest installed server's programs.
std::filesystem::path server_programs() {
  std::vector<std::filesystem::path> found;
  // With an error code, a missing folder gives an empty loop instead of an exception, so the
  // explanation below is what the caller gets.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (std::filesystem::exists(bin / "initdb", ec) && std::filesystem::exists(bin / "pg_ctl", ec))
      found.push_back(bin);
  }
  if (found.empty()) {
    throw std::runtime_error(
        "PostgreSQL's server programs are not installed (no /usr/lib/postgresql/*/bin/initdb and pg_ctl): the "
        "shared store's tests need them; scripts/setup installs Debian's postgresql");
  }
  // The folder is named after the version, which is compared as a number: as text, "9" would come
  // after "15". A name that does not start with a number makes std::stoi throw.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
  });
  return found.back();
}

// The server listens only on a socket inside its own folder, so it takes no TCP port. The cat
// blocks until the last write end of the control pipe closes, which also happens when the tests
// crash, so cleaning up needs no destructor. Errors go to stdout, where the constructor reads
// them. A postmaster.pid left after the stop means that the server is still there, and its first
// line is the process to kill.
constexpr const char* guard_script = R"sh(
bin=$1; dir=$2
if ! "$bin/initdb" -D "$dir/data" -U rover -A trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1; then
  echo "initdb failed: $(tail -n 5 "$dir/initdb.log")"; rm -rf "$dir"; exit 1
fi
if ! "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
     -o "-k $dir -c listen_addresses= -c fsync=off -c max_connections=200" start >/dev/null 2>&1; then
  echo "pg_ctl start failed: $(tail -n 5 "$dir/server.log")"; rm -rf "$dir"; exit 1
fi
echo ready
cat >/dev/null
"$bin/pg_ctl" -D "$dir/data" -m immediate -t 10 stop >/dev/null 2>&1
if [ -f "$dir/data/postmaster.pid" ]; then kill -9 "$(head -n 1 "$dir/data/postmaster.pid")" 2>/dev/null; fi
rm -rf "$dir"
)sh";

}  // namespace

// The server starts at the first call and stops when the program exits normally. If the
// constructor throws, the next call tries again.
PostgresServer& PostgresServer::shared() {
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() {
  const std::filesystem::path bin = server_programs();
  std::string pattern = (std::filesystem::temp_directory_path() / "rover-pg-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the PostgreSQL server");
  dir_ = pattern;
  // The server refuses to run as root: as root, it runs as nobody, in a folder of nobody's.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) throw std::runtime_error("no user 'nobody' to run the PostgreSQL server as");
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    // This has to happen while still root, since the child gives up that right before the shell
    // starts.
    if (::chown(dir_.c_str(), uid, gid) != 0) throw std::runtime_error("cannot give " + dir_.string() + " to nobody");
  }
  ::chmod(dir_.c_str(), 0700);

  int control[2], status[2];
  // The copies made by dup2 lose the close-on-exec flag, so the shell keeps only those. If it
  // inherited control[1], it would hold its own stdin open and never see it close.
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The strings and argv are built before the fork, so the child has nothing to allocate between
  // fork and exec.
  std::string bin_text = bin.string(), dir_text = dir_.string();
  // With -c, the word after the script becomes $0, so the two paths arrive as $1 and $2.
  std::vector<char*> argv{const_cast<char*>("/bin/sh"),
                          const_cast<char*>("-c"),
                          const_cast<char*>(guard_script),
                          const_cast<char*>("sh"),
                          bin_text.data(),
                          dir_text.data(),
                          nullptr};
  guard_ = ::fork();
  if (guard_ == 0) {
    ::dup2(control[0], STDIN_FILENO);
    ::dup2(status[1], STDOUT_FILENO);
    ::dup2(status[1], STDERR_FILENO);
    // Its own process group: a signal to the tests' group does not end it before its stop.
    ::setpgid(0, 0);
    // The user id goes last: once it is changed, the process may no longer change its groups.
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    // The tests' current folder may be closed to nobody, while this one belongs to it.
    if (::chdir(dir_text.c_str()) != 0) ::_exit(126);
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  ::close(control[0]);
  ::close(status[1]);
  // This write end is the guard's lifeline: closing it tells the guard to stop the server.
  control_ = control[1];
  if (guard_ < 0) {
    ::close(status[0]);
    throw std::runtime_error("cannot start the PostgreSQL server's guard");
  }
  // Its first line: ready, or what went wrong.
  std::string said;
  // pg_ctl may wait 60 s for the start, which leaves 30 s for initdb.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // A read may bring only part of the line, so the text is gathered until it begins with the whole
  // word and its newline.
  while (said.rfind("ready\n", 0) != 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{status[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(status[0], buf, sizeof buf);
    if (n <= 0) break;  // the guard gave up and said why
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(status[0]);
  if (said.rfind("ready\n", 0) != 0) {
    // An object whose constructor throws gets no destructor call, so the guard has to be ended
    // here.
    stop();
    throw std::runtime_error("the tests' PostgreSQL server (" + bin.string() +
                             ") did not start: " + (said.empty() ? std::string{"no word within 90 s"} : said));
  }
}

PostgresServer::~PostgresServer() { stop(); }

// Closing the pipe comes first, because the guard exits only after that. Both members are then
// reset to -1, so a second call does nothing.
void PostgresServer::stop() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
  if (guard_ <= 0) return;
  // Longer than the 10 s the guard gives pg_ctl to stop, so the guard normally finishes by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // waitpid gives 0 only while the guard runs; its process id or an error ends the loop.
  while (::waitpid(guard_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The guard is stuck: the server and the folder are ended here.
      ::kill(guard_, SIGKILL);
      ::waitpid(guard_, &status, 0);
      // Killing the guard does not end the server, so its process id is read from the first line
      // of its pid file.
      std::ifstream pid_file{dir_ / "data" / "postmaster.pid"};
      pid_t server = 0;
      if (pid_file >> server && server > 0) ::kill(server, SIGKILL);
      // The error code keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      break;
    }
    ::poll(nullptr, 0, 20);
  }
  guard_ = -1;
}

// Each call makes another database, rover_1, then rover_2, so tests sharing the server do not see
// each other's tables.
std::string PostgresServer::new_database() {
  const std::string name = "rover_" + std::to_string(++databases_);
  // A host that starts with a slash is a socket folder. CREATE DATABASE needs a connection to an
  // existing database, and initdb has made postgres.
  const std::string admin = "host=" + dir_.string() + " user=rover dbname=postgres";
  // A failed connection usually still gives an object, which holds the error text and must be
  // released with PQfinish.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn{PQconnectdb(admin.c_str()), &PQfinish};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string{"cannot reach the tests' PostgreSQL server: "} + PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> r{PQexec(conn.get(), ("CREATE DATABASE " + name).c_str()), &PQclear};
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error(std::string{"cannot create a database: "} + PQresultErrorMessage(r.get()));
  }
  // The part between @ and / stays empty because the socket folder, with its slashes, is passed as
  // the host parameter.
  return "postgresql://rover@/" + name + "?host=" + dir_.string();
}

}  // namespace rover::web::test
