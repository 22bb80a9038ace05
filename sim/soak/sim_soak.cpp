// sim-soak: runs the whole robot with rover-sim's devices for a week of virtual time (or
// --duration) against a loopback web server of its own, while a seeded schedule switches
// faults on and off: the module silent, late, long or garbled, line errors, the server
// silent, refusing or slow, the motor board's replies. It checks that nothing halted, that
// the Status and Control tasks both made progress in every virtual hour, and that the
// kernel heap never changed after start-up; it reports the cycles, fetches and reports
// completed and the wall time. A program, not a test: CI runs six virtual hours of it.
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "FreeRTOS.h"
#include "LPC17xx.h"
#include "sim/run/devices.h"
#include "portable.h"
#include "sim/run/settings.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "sim/motor_board/motor_board.h"
#include "sim/core/stop_request.h"
#include "sim/wifly/wifly_faults.h"
#include "sim/wifly/wifly_module.h"
#include "sim/run/trace_files.h"
#include "protocol/firmware_paths.h"
#include "sim/testing/firmware_stand_in.h"

int rover_firmware_main(void);

namespace {

using sim::Nanos;
constexpr Nanos kSecond = 1'000'000'000;
constexpr Nanos kMinute = 60 * kSecond;
constexpr Nanos kHour = 60 * kMinute;
constexpr Nanos kDefaultDuration = 7 * 24 * kHour;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A room in which the robot cannot be trapped: the signal is good nearly everywhere, and
// noisy enough that now and then a reading is poor and the coverage search runs (and
// soon ends). In the built-in room the robot can end up where no step helps, and the
// search, which has no step limit, then keeps it there for good.
sim::Room soak_room() {
  sim::Room r;
  r.walls = {{{0, 0}, {12, 0}}, {{12, 0}, {12, 8}}, {{12, 8}, {0, 8}}, {{0, 8}, {0, 0}}};
  r.access_points = {{"ap1", {6, 4}, -25}};
  r.path_loss_exponent = 2.0;
  r.wall_loss_db = 6.0;
  r.noise_sigma_db = 5.0;
  r.robot.start = {3, 4};
  return r;
}

// Counts the occurrences of one text in a stream of bytes (the text repeats no prefix of
// itself, so a mismatch restarts the match).
class TextCounter {
 public:
  explicit TextCounter(std::string_view text) : text_(text) {}
  void feed(char c) {
    if (c == text_[matched_]) {
      if (++matched_ == text_.size()) {
        ++count_;
        matched_ = 0;
      }
    } else {
      matched_ = c == text_[0] ? 1 : 0;
    }
  }
  std::uint64_t count() const { return count_; }

 private:
  std::string_view text_;
  std::size_t matched_ = 0;
  std::uint64_t count_ = 0;
};

// Catches a halt (an interrupt without a handler of its own) and passes every record on
// to the trace files, if any.
class HaltWatch final : public sim::TraceSink {
 public:
  explicit HaltWatch(sim::TraceSink* next) : next_(next) {}
  void record(Nanos t, std::string_view ev, std::string_view fields) override {
    if (ev == "halt" && halted_at_ == 0) halted_at_ = t == 0 ? 1 : t;
    if (next_ != nullptr) next_->record(t, ev, fields);
  }
  Nanos halted_at() const { return halted_at_; }

 private:
  sim::TraceSink* next_;
  Nanos halted_at_ = 0;
};

// The faults the schedule switches, the board's replies among them.
enum class Switch : unsigned {
  kWiflySilent, kWiflyLate, kWiflyLong, kWiflyGarbage, kWiflyLineErrors,
  kServerSilent, kServerRefused, kServerSlow, kBoardReplies, kCount
};
constexpr std::array<const char*, static_cast<std::size_t>(Switch::kCount)> kSwitchNames = {
    "wifly-silent", "wifly-late", "wifly-long", "wifly-garbage", "wifly-line-errors",
    "server-silent", "server-refused", "server-slow", "board-replies"};

sim::wifly::WiflyFault fault_of(Switch s) {
  using F = sim::wifly::WiflyFault;
  switch (s) {
    case Switch::kWiflySilent: return F::kSilent;
    case Switch::kWiflyLate: return F::kLateAnswer;
    case Switch::kWiflyLong: return F::kLongAnswer;
    case Switch::kWiflyGarbage: return F::kGarbage;
    case Switch::kWiflyLineErrors: return F::kLineErrors;
    case Switch::kServerSilent: return F::kServerSilent;
    case Switch::kServerRefused: return F::kServerRefused;
    default: return F::kServerSlow;
  }
}

class Soak {
 public:
  Soak(sim::Machine& m, rover_sim::Devices& devices, Nanos duration, const sim::testing::FirmwareStandIn& web)
      : m_(m), devices_(devices), duration_(duration), web_(web), wall_start_(std::chrono::steady_clock::now()) {
    devices_.wifly->set_on_open([this](const std::string& remote) {
      if (remote.find(protocol::kCommandPagePath) == std::string::npos) return;
      ++fetches_started_;
      // The first fetch begins right after the scheduler started: start-up is over.
      if (!heap_known_) {
        heap_after_start_ = xPortGetFreeHeapSize();
        heap_known_ = true;
      }
    });
  }

  void start() {
    m_.schedule_in(kHour, &Soak::on_hour, this);
    schedule_next_switch();
  }
  void console_byte(std::uint8_t byte) {
    status_lines_.feed(static_cast<char>(byte));
    cycles_.feed(static_cast<char>(byte));
  }
  void set_halt_watch(const HaltWatch* watch) { halt_watch_ = watch; }
  // The check of the hour under way when the run ends (its end and the hour's may coincide).
  void end_hour() {
    if (m_.now() > last_check_) check_hour();
  }

  // The report on standard output; true when every check passed.
  bool report() const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    const double hours = static_cast<double>(m_.now()) / static_cast<double>(kHour);
    const bool heap_ok = heap_known_ && !heap_changed_ && xPortGetFreeHeapSize() == heap_after_start_;
    const bool halted = halt_watch_ != nullptr && halt_watch_->halted_at() != 0;
    const bool pass = heap_ok && !halted && stuck_hours_.empty() && hours_checked_ > 0;
    std::printf("virtual time       %10.1f h\n", hours);
    std::printf("wall time          %10.1f s (%.0f virtual s per wall s)\n", wall, static_cast<double>(m_.now()) / 1e9 / wall);
    std::printf("cycles completed   %10llu (Status task: a code handled, reported and its reading reported)\n",
                static_cast<unsigned long long>(cycles_.count()));
    std::printf("fetches completed  %10lu (command pages the server answered, of %llu the module was asked to open)\n",
                web_.fetches(),
                static_cast<unsigned long long>(fetches_started_));
    std::printf("reports completed  %10lu (status and RSSI reports the server answered)\n", web_.reports());
    std::printf("fault switches     %10llu on, each for 1 to 15 virtual minutes:", static_cast<unsigned long long>(switched_on_total_));
    for (std::size_t i = 0; i < kSwitchNames.size(); ++i)
      std::printf(" %s %llu", kSwitchNames[i], static_cast<unsigned long long>(switched_on_[i]));
    std::printf("\n");
    if (halted)
      std::printf("halt               at %.3f s of virtual time\n", static_cast<double>(halt_watch_->halted_at()) / 1e9);
    else
      std::printf("halt               none\n");
    if (stuck_hours_.empty()) {
      std::printf("stuck tasks        none: Status and Control made progress in each of the %llu virtual hours "
                  "(the idle task never runs once they do, by design)\n",
                  static_cast<unsigned long long>(hours_checked_));
    } else {
      std::printf("stuck tasks        %zu hours:", stuck_hours_.size());
      for (std::size_t i = 0; i < stuck_hours_.size() && i < 20; ++i) std::printf(" %s", stuck_hours_[i].c_str());
      std::printf("\n");
    }
    if (heap_known_)
      std::printf("kernel heap        %zu bytes free after start-up, %s\n", heap_after_start_,
                  heap_ok ? "never changed" : "CHANGED");
    else
      std::printf("kernel heap        start-up never ended\n");
    std::printf("sanitizers         %s\n", kSanitized ? "AddressSanitizer and UndefinedBehaviorSanitizer: no report "
                                                        "(the first would have ended the run)"
                                                      : "not in this build");
    std::printf("result             %s\n", pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass;
  }

 private:
  static void on_hour(void* self, std::uint64_t) { static_cast<Soak*>(self)->hour(); }
  static void on_switch(void* self, std::uint64_t arg) { static_cast<Soak*>(self)->switch_fault(arg); }

  void hour() {
    check_hour();
    m_.schedule_in(kHour, &Soak::on_hour, this);
  }

  void check_hour() {
    last_check_ = m_.now();
    ++hours_checked_;
    const auto status = status_lines_.count();
    const auto fetches = fetches_started_;
    std::string stuck;
    if (status == status_at_last_hour_) stuck += "Status";
    if (fetches == fetches_at_last_hour_) stuck += stuck.empty() ? "Control" : "+Control";
    if (!stuck.empty()) stuck_hours_.push_back("h" + std::to_string(hours_checked_) + ":" + stuck);
    status_at_last_hour_ = status;
    fetches_at_last_hour_ = fetches;
    if (heap_known_ && xPortGetFreeHeapSize() != heap_after_start_) heap_changed_ = true;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    std::string on;
    for (std::size_t i = 0; i < kSwitchNames.size(); ++i)
      if (active_[i] != 0) on += std::string(on.empty() ? "" : ", ") + kSwitchNames[i];
    std::fprintf(stderr, "sim-soak: hour %llu of %.0f: %llu cycles, %lu fetches, %lu reports, %.1f s wall; faults on: %s%s\n",
                 static_cast<unsigned long long>(hours_checked_), static_cast<double>(duration_) / kHour,
                 static_cast<unsigned long long>(cycles_.count()), web_.fetches(), web_.reports(), wall,
                 on.empty() ? "none" : on.c_str(), stuck.empty() ? "" : ("; no progress: " + stuck).c_str());
  }

  std::uint64_t draw(std::uint64_t n) { return m_.rng()() % n; }

  void schedule_next_switch() {
    // The next fault comes 1 to 20 virtual minutes from now; each stays on 1 to 15.
    const Nanos wait = (1 + draw(20)) * kMinute;
    const auto which = draw(static_cast<std::uint64_t>(Switch::kCount));
    m_.schedule_in(wait, &Soak::on_switch, this, which << 1 | 1);
  }

  void switch_fault(std::uint64_t arg) {
    const auto index = static_cast<std::size_t>(arg >> 1);
    const bool on = (arg & 1) != 0;
    const auto s = static_cast<Switch>(index);
    if (on) {
      ++switched_on_[index];
      ++switched_on_total_;
      ++active_[index];
      m_.schedule_in((1 + draw(15)) * kMinute, &Soak::on_switch, this, arg & ~std::uint64_t{1});
      schedule_next_switch();
    } else {
      --active_[index];
    }
    const bool active = active_[index] != 0;
    if (s == Switch::kBoardReplies) {
      // An answer, an error, or one longer than the firmware's buffer.
      static const std::array<std::string, 3> kReplies = {"OK\r", "ERR 7\r\n", std::string(400, 'r') + "\r"};
      devices_.motor_board->set_reply(active ? kReplies[draw(kReplies.size())] : std::string());
    } else {
      devices_.wifly->set_fault(fault_of(s), active);
    }
  }

  sim::Machine& m_;
  rover_sim::Devices& devices_;
  Nanos duration_;
  const sim::testing::FirmwareStandIn& web_;
  std::chrono::steady_clock::time_point wall_start_;
  const HaltWatch* halt_watch_ = nullptr;

  TextCounter status_lines_{"LOG StatusTelvora: "};
  TextCounter cycles_{" enviado!\r\n"};
  std::uint64_t fetches_started_ = 0;
  std::uint64_t status_at_last_hour_ = 0;
  std::uint64_t fetches_at_last_hour_ = 0;
  std::uint64_t hours_checked_ = 0;
  Nanos last_check_ = 0;
  std::vector<std::string> stuck_hours_;
  bool heap_known_ = false;
  bool heap_changed_ = false;
  std::size_t heap_after_start_ = 0;
  std::array<unsigned, kSwitchNames.size()> active_{};
  std::array<std::uint64_t, kSwitchNames.size()> switched_on_{};
  std::uint64_t switched_on_total_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  sim::install_stop_signals();
  sim::start_stop_watchdog(std::chrono::milliseconds(800), "sim-soak");
  rover_sim::RoverSimSettings settings;
  settings.speed = 0;
  CLI::App app{"sim-soak: the whole robot for a week of virtual time while faults come and go", "sim-soak"};
  rover_sim::declare_options(app, settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "sim-soak: %s (see --help)\n", rover_sim::parse_error_message(e).c_str());
    return 2;
  }
  if (app.count("--world") == 0) settings.room = soak_room();
  settings.speed = 0;  // the schedule is in virtual time: as fast as the host goes
  const Nanos duration = settings.duration.value_or(kDefaultDuration);

  // The firmware's three paths on an ephemeral loopback port: the command page carries the
  // codes 0..4 in turn and every 11th none; the reports get their answer.
  sim::testing::FirmwareStandIn web(sim::testing::FirmwareStandIn::cycling(11));
  web.record_targets(false);
  if (settings.web_servers.empty()) {
    if (!web.start()) {
      std::fprintf(stderr, "sim-soak: could not start the web server on a loopback port\n");
      return 1;
    }
    settings.web_servers.push_back("127.0.0.1:" + std::to_string(web.port()));
  }

  sim::Machine& m = sim::machine();
  m.seed(settings.seed);
  rover_sim::TraceFiles traces;
  if (!traces.open(settings)) return 2;
  HaltWatch halt_watch(traces.sink());
  m.set_trace(&halt_watch);

  sim::Board board(m);
  rover_sim::Devices devices;
  Soak* soak_ptr = nullptr;
  sim::ConsoleTerminal console([&soak_ptr](std::uint8_t byte) { soak_ptr->console_byte(byte); }, false);
  board.attach(3, console);
  rover_sim::attach_devices(board, settings, devices);
  Soak soak(m, devices, duration, web);
  soak_ptr = &soak;
  soak.set_halt_watch(&halt_watch);
  soak.start();

  std::fprintf(stderr, "sim-soak: %.0f virtual hours, seed %llu, progress every virtual hour\n",
               static_cast<double>(duration) / kHour, static_cast<unsigned long long>(settings.seed));
  // A stop asked for on the way ends the run with the report so far.
  struct StopCheck {
    static void check(void* self, std::uint64_t) {
      auto& s = *static_cast<Soak*>(self);
      if (sim::stop_requested()) {
        std::fprintf(stderr, "sim-soak: stopped at %.3f s of virtual time\n",
                     static_cast<double>(sim::machine().now()) / 1e9);
        s.end_hour();
        s.report();
        std::_Exit(128 + sim::stop_signal());
      }
      sim::machine().schedule_in(100'000'000, &StopCheck::check, self);
    }
  };
  m.schedule_in(100'000'000, &StopCheck::check, &soak);
  m.set_end_time(duration);
  m.set_on_end([&] {
    m.trace("end", "");
    traces.flush();
    soak.end_hour();
    const bool pass = soak.report();
    std::fflush(nullptr);
    std::_Exit(pass ? 0 : 1);
  });
  m.set_speed(0);
  SystemInit();
  rover_firmware_main();
  std::fprintf(stderr, "sim-soak: the firmware's main returned\n");
  return 1;
}
