#include "web_answers.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "sim/testing/firmware_stand_in.h"

namespace sim::explore {
namespace {

[[noreturn]] void serve(std::atomic<int>& code, int report_port) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the exploration
  testing::FirmwareStandIn stand_in([&code](unsigned long) -> std::optional<int> {
    // Read anew for each request, so a set_code in the parent counts from the next answer on.
    const int c = code.load();
    if (c == WebAnswers::kNoCode) return std::nullopt;
    return c;
  });
  stand_in.record_targets(false);
  const int port = stand_in.port();
  if (::write(report_port, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(report_port);
  // Served on the stand-in's thread until the exploration kills this process.
  if (port > 0 && stand_in.start())
    for (;;) ::pause();
  // Leaves without running the exit handlers and static destructors inherited from the parent.
  std::_Exit(0);
}

}  // namespace

bool WebAnswers::start() {
  // Must be a shared mapping made before the fork: ordinary memory would be copied, and the child
  // would never see a new code. Until this succeeds code_ is null, so set_code has to wait for
  // start().
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;
  code_ = new (shared) std::atomic<int>(kNoCode);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  // Text still buffered at the fork would be copied into the child and could come out twice.
  std::fflush(nullptr);
  server_ = fork();
  if (server_ < 0) return false;
  if (server_ == 0) {
    ::close(pipe_fds[0]);
    serve(*code_, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  int port = -1;
  // Blocks until the child reports. The parent's write end is closed by now, so a child that dies
  // first gives end of file and start() returns false.
  const bool got = ::read(pipe_fds[0], &port, sizeof port) == sizeof port;
  ::close(pipe_fds[0]);
  port_ = got ? port : -1;
  return port_ > 0;
}

WebAnswers::~WebAnswers() {
  // The guard matters: kill with -1 would signal every process it may. Waiting afterwards leaves
  // no zombie.
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
  }
  if (code_ != nullptr) munmap(code_, sizeof(std::atomic<int>));
}

}  // namespace sim::explore
