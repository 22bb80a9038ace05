// The stop request: a flag and a self-pipe written by the signal handler, so that a
// request that comes just before a wait begins still ends that wait at once.
#include "sim/core/stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sim {
namespace {

volatile std::sig_atomic_t g_signal = 0;
int g_pipe[2] = {-1, -1};

void on_signal(int signal) { request_stop(signal); }

}  // namespace

void install_stop_signals() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  // One handler at a time: the first signal delivered is the one the run ends with.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // No SA_RESTART: a blocking call that the signal interrupts returns, instead of waiting on.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void request_stop(int signal) {
  const int saved = errno;
  if (g_signal == 0) g_signal = signal;
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    // Non-blocking: once the pipe is full, further requests change nothing.
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

bool stop_requested() { return g_signal != 0; }

int stop_signal() { return g_signal; }

int stop_wake_fd() { return g_pipe[0]; }

bool sleep_unless_stopped(std::chrono::nanoseconds wall) {
  const auto deadline = std::chrono::steady_clock::now() + wall;
  for (;;) {
    if (stop_requested()) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd wake{stop_wake_fd(), POLLIN, 0};
    // With no pipe, fd -1 is ignored and this is a plain sleep that a signal interrupts.
    ::ppoll(&wake, 1, &timeout, nullptr);
  }
}

void start_stop_watchdog(std::chrono::milliseconds grace, const char* program) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread([grace, program] {
    for (;;) {
      pollfd wake{stop_wake_fd(), POLLIN, 0};
      if (stop_requested() || (::poll(&wake, 1, 1000) > 0 && stop_requested())) break;
    }
    std::this_thread::sleep_for(grace);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "\n%s: stopped (the run did not end by itself within %lld ms)\n",
                                program, static_cast<long long>(grace.count()));
    if (n > 0) {
      [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    }
    ::_exit(128 + stop_signal());
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace sim
