// sim-bench: runs the whole firmware on the board with rover-sim's devices, as fast as the
// host goes, for a fixed virtual time (10 minutes unless --duration says otherwise), then
// reports how fast the simulator went: virtual seconds per wall second, machine events
// and trace records per wall second. It takes rover-sim's options (--trace, --vcd, ...
// to measure the trace files' cost too). The module's HTTP client meets a refused port
// unless --web-server names a server, so that no network time is measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CLI/CLI.hpp"
#include "LPC17xx.h"
#include "devices.h"
#include "settings.h"
#include "sim/board.h"
#include "sim/console_terminal.h"
#include "trace_files.h"

int rover_firmware_main(void);

namespace {

constexpr sim::Nanos kDefaultDuration = 600'000'000'000;  // 10 minutes

// Counts the records that reach the trace files (or only counts, when there are none).
class CountingTrace final : public sim::TraceSink {
 public:
  explicit CountingTrace(sim::TraceSink* next) : next_(next) {}
  void record(sim::Nanos t, std::string_view ev, std::string_view fields) override {
    ++count_;
    if (next_ != nullptr) next_->record(t, ev, fields);
  }
  std::uint64_t count() const { return count_; }

 private:
  sim::TraceSink* next_;
  std::uint64_t count_ = 0;
};

// A loopback port bound but never listening: every connection to it is refused at once.
int refused_port(int& socket_fd) {
  socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (socket_fd < 0 || bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  rover_sim::RoverSimSettings settings;
  bool count_only = false;
  CLI::App app{"sim-bench: how fast the simulator runs the rover firmware", "sim-bench"};
  rover_sim::declare_options(app, settings);
  app.add_flag("--count-records", count_only, "Count the trace records without writing a file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "sim-bench: %s (see --help)\n", e.what());
    return 2;
  }
  const sim::Nanos duration = settings.duration.value_or(kDefaultDuration);

  int refusing_socket = -1;
  if (settings.web_servers.empty()) {
    const int port = refused_port(refusing_socket);
    if (port < 0) {
      std::fprintf(stderr, "sim-bench: no loopback port to refuse the module's connections\n");
      return 1;
    }
    settings.web_servers.push_back("127.0.0.1:" + std::to_string(port));
  }

  sim::Machine& m = sim::machine();
  m.seed(settings.seed);
  rover_sim::TraceFiles traces;
  if (!traces.open(settings)) return 2;
  CountingTrace counting(traces.sink());
  if (traces.sink() != nullptr || count_only) m.set_trace(&counting);

  sim::Board board(m);
  std::uint64_t console_bytes = 0;
  sim::ConsoleTerminal console([&console_bytes](std::uint8_t) { ++console_bytes; });
  board.attach(3, console);
  rover_sim::Devices devices;
  rover_sim::attach_devices(board, settings, devices);

  const auto wall_start = std::chrono::steady_clock::now();
  m.set_end_time(duration);
  m.set_on_end([&] {
    m.trace("end", "");
    traces.flush();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double virtual_seconds = static_cast<double>(duration) / 1e9;
    std::printf("virtual time      %12.1f s\n", virtual_seconds);
    std::printf("wall time         %12.3f s\n", wall);
    std::printf("speed             %12.1f virtual s per wall s\n", virtual_seconds / wall);
    std::printf("events            %12llu (%.0f per wall s)\n", static_cast<unsigned long long>(m.events_run()),
                static_cast<double>(m.events_run()) / wall);
    std::printf("trace records     %12llu (%.0f per wall s)\n", static_cast<unsigned long long>(counting.count()),
                static_cast<double>(counting.count()) / wall);
    std::printf("console bytes     %12llu\n", static_cast<unsigned long long>(console_bytes));
    std::fflush(stdout);
    if (refusing_socket >= 0) close(refusing_socket);
    std::_Exit(0);
  });
  m.set_speed(0);
  SystemInit();
  rover_firmware_main();
  std::fprintf(stderr, "sim-bench: the firmware's main returned\n");
  return 1;
}
