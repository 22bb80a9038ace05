// rover-web: serves the robot's firmware, the operator page and the telemetry service
// until SIGINT or SIGTERM, then writes out what is pending and exits.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

#include "listen_address.h"
#include "options.h"
#include "web_app.h"

namespace {
// The link names the running executable even when the shell found it through PATH and argv0 is a
// bare name. argv0 is used only when the link cannot be read.
std::filesystem::path program_dir(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}
}  // namespace

int main(int argc, char** argv) {
  auto parsed = rover::web::parse_options(argc, argv, program_dir(argv[0]));
  // Help arrives here with code 0 and goes to standard output; mistakes carry another code and go
  // to standard error.
  if (auto* exit = std::get_if<rover::web::ExitRequest>(&parsed)) {
    (exit->code == 0 ? std::cout : std::cerr) << exit->message << (exit->message.ends_with('\n') ? "" : "\n");
    return exit->code;
  }
  const auto& config = std::get<rover::web::Config>(parsed);

  // Signals are taken by sigwait below, so every thread started from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must come before WebApp is
  // built. A thread with these signals unblocked could take one with its default action, which
  // ends the process without app.stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Without this, writing to a connection the peer has closed could end the process; now the write
  // fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    // Built inside the try, so an exception from the constructor, start or stop becomes one line
    // and exit code 1.
    rover::web::WebApp app{config};
    int port = app.start();
    if (port < 0) {
      std::cerr << "rover-web: cannot listen on " << config.listen.host << ":" << config.listen.port
                << " (address in use or not available)\n";
      return 1;
    }
    // Parsing removed the brackets of an IPv6 host, so they are put back for the URL. The port
    // printed is the one start returned, which differs from the configured one when that is 0.
    bool v6 = config.listen.host.find(':') != std::string::npos;
    std::cout << "rover-web: listening on http://" << (v6 ? "[" : "") << config.listen.host << (v6 ? "]" : "") << ":"
              << port << "/ (" << rover::web::store_description(config) << ", "
              << (config.token.empty() ? "no token" : "token required for writes") << ", "
              << (config.fleet ? "a fleet of robots told apart by address" : "one robot") << ")" << std::endl;
    if (!rover::web::is_loopback_host(config.listen.host) && config.robot_from.empty()) {
      std::cout << "rover-web: any address that reaches this port may act as a robot; --robot-from limits that"
                << std::endl;
    }
    int received = 0;
    // The main thread sleeps here. A signal that came during start-up stays pending, since it is
    // blocked, and is taken at once.
    sigwait(&signals, &received);
    std::cout << "rover-web: stopping" << std::endl;
    app.stop();
  } catch (const std::exception& e) {
    std::cerr << "rover-web: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
