/*
 * Runs the simulated firmware once per process to find out whether moving a timer tick or a
 * device's latency makes it hang or answer differently. Recording roles watch the instructions
 * executed inside a window and write each possible shift to a JSON file. The baseline role takes
 * such shifts, forks a child at each one's fork point, and runs on unshifted; a child applies its
 * shift and leaves a result file. At its end the baseline collects the children, compares their
 * line bytes with its own and writes a summary. A replay runs one shift, optionally under a
 * debugger.
 */
#include "exploration_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "hang_watchdog.h"
#include "run_capture.h"
#include "run_comparison.h"
#include "sim/chip/board.h"
#include "sim/console/console_terminal.h"
#include "sim/core/exit_status.h"
#include "sim/cpu/cortex_m3.h"
#include "sim/cpu/gdb_stub.h"
#include "sim/cpu/kernel_view.h"
#include "sim/run/devices.h"
#include "sim/run/image_run.h"
#include "sim/run/settings.h"
#include "sim/run/trace_files.h"

namespace sim::explore {
namespace {

using json = nlohmann::json;

// The core's and the debugger stub's lines, as this program's.
void tell(std::string_view line) {
  std::fprintf(stderr, "sim-explore: %.*s\n", static_cast<int>(line.size()), line.data());
}

// A hold of the SysTick: its next wrap moved this far away.
constexpr std::int64_t kHold = 1'000'000'000'000;
// The hold's window closes once Control's third send to the module (a fetch has three: the
// remote string, "open" and "$$$") has been quiet this long, or this long after the hold
// began whatever came.
constexpr Nanos kSendQuiet = 5'000'000;
constexpr int kWindowSends = 3;
constexpr Nanos kHoldLimit = 20'000'000'000;
// Record roles that never see their window's end stop here.
constexpr Nanos kRecordLimit = 600'000'000'000;

std::set<std::string> open_sockets();

// The text goes to a ".part" file that is renamed when complete, so a reader finds a whole file or
// none. The inner block closes the stream first, which writes out its buffer before the rename.
void write_json(const std::filesystem::path& path, const json& j) {
  const auto temporary = path.string() + ".part";
  {
    std::ofstream out(temporary);
    out << j.dump() << '\n';
  }
  std::filesystem::rename(temporary, path);
}

// The core calls this object before each instruction, and the capture calls it for line bytes and
// task switches. Image and scenario are held by reference and must outlive it.
class ExplorationRun final : public cpu::CoreObserver, public CaptureListener {
 public:
  ExplorationRun(const cpu::FirmwareImage& image, const Scenario& scenario, const ExploreSettings& settings, Role role,
                 RoleInput input)
      : image_(image),
        places_(image),
        scenario_(scenario),
        settings_(settings),
        role_(role),
        input_(std::move(input)),
        capture_(*this) {}

  [[noreturn]] void run();

  // CoreObserver
  void before_instruction(std::uint32_t pc, cpu::CoreAccess& core) override;
  // Only the debugger needs data accesses, so runs without one do not ask for them.
  bool watches_data() const override { return gdb_ != nullptr; }
  void data_access(std::uint32_t address, unsigned size, bool write) override {
    if (gdb_) gdb_->data_access(address, size, write);
  }
  // CaptureListener
  void on_line_byte(Nanos t, int port, bool rx, std::uint8_t byte) override;
  void on_task(Nanos t, std::string_view name, std::string_view state) override;

 private:
  // The role is what the process was started for; the part is what it does now. They differ in a
  // forked child, whose role stays Baseline while its part becomes Shifted.
  enum class Part { Record, FindWake, RecordHold, Baseline, Shifted };

  static void on_fork(void* self, std::uint64_t group);
  static void on_hold(void* self, std::uint64_t);
  static void on_window_check(void* self, std::uint64_t);
  static void on_apply(void* self, std::uint64_t);
  bool connection_open() const;
  void fork_group(std::size_t group);
  void become_shifted(std::size_t index);
  void apply(const Shift& shift);
  void record_boundary(std::uint32_t pc, cpu::CoreAccess& core);
  void note_landing(std::uint32_t pc, cpu::CoreAccess& core);
  void window_closed();
  [[noreturn]] void finish(const std::optional<Hang>& hang, std::uint32_t pc);
  [[noreturn]] void finish_baseline(const json& own);
  void reap(bool block);
  json outcome_json(const std::optional<Hang>& hang, std::uint32_t pc);
  std::string aimed_at(std::uint32_t pc) const { return pc != 0 ? places_.describe(pc) : std::string(); }
  // The counter runs from the reload value down through zero, hence the + 1: a reload of 49'999 at
  // 50 MHz is 50'000 clocks of 20 ns, so 1 ms.
  Nanos period() const { return (Nanos{board_->scs().systick_reload()} + 1) * (1'000'000'000ull / kCoreClockHz); }
  bool in_window() const { return window_open_ && !window_done_; }

  const cpu::FirmwareImage& image_;
  ImagePlaces places_;
  const Scenario& scenario_;
  ExploreSettings settings_;
  Role role_;
  Part part_ = Part::Baseline;
  RoleInput input_;
  RunCapture capture_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<HangWatchdog> watchdog_;
  std::unique_ptr<cpu::GdbStub> gdb_;  // a replay under the debugger
  // Set when a hang was declared under the debugger, so that the watchdog is not asked again while
  // the user goes on stepping.
  bool hang_held_ = false;
  std::unique_ptr<cpu::KernelView> kernel_;
  cpu::CoreAccess* core_ = nullptr;

  // The window.
  bool window_open_ = false, window_done_ = false;
  Nanos window_start_ = 0, window_end_ = 0;
  std::string console_;  // console text since the window opened
  // FindWake: the tick before the latest time the Status task came to run.
  std::optional<Nanos> status_wake_tick_;
  // RecordHold: the wrap the hold put off, and Control's send after it.
  Nanos held_wrap_ = 0;
  std::optional<Nanos> last_module_byte_;
  int module_sends_ = 0;

  // Recording.
  std::set<std::string> inherited_sockets_;
  Nanos last_wrap_seen_ = 0;
  Nanos last_safe_fork_ = 1;  // the latest fork point with no connection open
  // Thumb instructions start at even addresses, so pc / 2 is the index. A nonzero entry means that
  // the address needs no further look.
  std::vector<std::uint8_t> decided_;  // per halfword of the flash
  std::vector<Candidate> recorded_;
  std::set<std::uint32_t> executed_;   // every thread-mode instruction of the window

  // Baseline: the forks.
  std::vector<std::vector<std::size_t>> groups_;  // candidate indices by fork point
  // Child process to candidate index; reap() moves each entry to exit_status_.
  std::map<pid_t, std::size_t> running_;
  std::map<std::size_t, int> exit_status_;
  std::size_t forked_ = 0, reaped_ = 0;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();

  // A shifted run.
  std::size_t index_ = 0;
  Candidate candidate_;
  std::optional<std::uint32_t> landed_;
  // The largest time until a tick shift is applied, so no earlier tick can count as the moved one.
  Nanos moved_wrap_ = ~Nanos{0};
  std::set<std::uint32_t> landings_;
};

void ExplorationRun::run() {
  // Taken before the devices exist, so that connection_open() can tell the module's sockets from
  // those inherited.
  inherited_sockets_ = open_sockets();
  Machine& m = sim::machine();
  m.seed(settings_.seed);
  rover_sim::RoverSimSettings devices_settings;
  // Full speed: virtual time is not tied to the wall clock.
  devices_settings.speed = 0;
  devices_settings.web_servers = {settings_.web_server};
  devices_settings.rssi_readings = scenario_.rssi;
  devices_settings.faults = scenario_.faults;
  devices_settings.seed = settings_.seed;
  if (role_ == Role::Replay) {
    devices_settings.trace_path = settings_.trace_path;
    devices_settings.vcd_path = settings_.vcd_path;
  }
  static rover_sim::TraceFiles traces;  // lives to the process's end, as every event's target
  if (!traces.open(devices_settings)) std::_Exit(2);
  traces.add(capture_);
  m.set_trace(traces.sink());

  board_ = std::make_unique<Board>(m);
  static ConsoleTerminal console([](std::uint8_t) {});
  board_->attach(3, console);
  static rover_sim::Devices devices;
  rover_sim::attach_devices(*board_, devices_settings, devices);
  watchdog_ = std::make_unique<HangWatchdog>(*board_, places_, capture_, settings_.quiet_limit);
  watchdog_->start();
  m.schedule_in(HangWatchdog::kCheckEvery, &ExplorationRun::on_window_check, this);

  switch (role_) {
    case Role::Record:
      part_ = Part::Record;
      // One entry per halfword of flash, all undecided.
      decided_.assign(cpu::kFlashSize / 2, 0);
      m.set_end_time(kRecordLimit);
      if (scenario_.window == WindowKind::Startup) window_open_ = true;
      break;
    case Role::FindWake:
      part_ = Part::FindWake;
      m.set_end_time(kRecordLimit);
      break;
    case Role::RecordHold:
      part_ = Part::RecordHold;
      decided_.assign(cpu::kFlashSize / 2, 0);
      // If the window has not closed by itself, the run ends just past the hold's limit and
      // finish() writes what was recorded.
      m.set_end_time(input_.fork + kHoldLimit + 1);
      m.schedule_at(input_.fork, &ExplorationRun::on_hold, this);
      break;
    case Role::Baseline: {
      part_ = Part::Baseline;
      // Children inherit this end time and the end hook with the rest of the process, so baseline
      // and shifted runs cover the same virtual time.
      m.set_end_time(input_.end);
      // Candidates with the same fork point share one event: fork times 5, 9, 5 give the groups
      // {0, 2} and {1}. The event carries the group's number.
      std::map<Nanos, std::size_t> by_fork;
      for (std::size_t i = 0; i < input_.candidates.size(); ++i) {
        const Nanos fork = input_.candidates[i].fork_at;
        auto [it, added] = by_fork.try_emplace(fork, groups_.size());
        if (added) groups_.emplace_back();
        groups_[it->second].push_back(i);
      }
      for (const auto& [fork, group] : by_fork) m.schedule_at(fork, &ExplorationRun::on_fork, this, group);
      break;
    }
    case Role::Replay:
      part_ = Part::Shifted;
      m.set_end_time(input_.end);
      // A replay forks nothing. on_fork() sees its role and applies this one shift in the same
      // process.
      candidate_ = Candidate{*input_.shift, 0, 0};
      m.schedule_at(input_.shift->fork, &ExplorationRun::on_fork, this, 0);
      break;
  }
  if (role_ == Role::Replay && settings_.gdb_port) {
    try {
      gdb_ = std::make_unique<cpu::GdbStub>(m, *settings_.gdb_port, &image_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sim-explore: --gdb: %s\n", e.what());
      std::_Exit(2);
    }
    gdb_->set_tell(tell);
    std::fprintf(stderr, "sim-explore: GDB remote on 127.0.0.1:%u; waiting for the debugger (target remote 127.0.0.1:%u)\n",
                 gdb_->port(), gdb_->port());
    std::fflush(stderr);
  }
  // The end of virtual time is the ordinary way out: traces are flushed and the debugger is told
  // before finish() ends the process.
  m.set_on_end([this] {
    traces.flush();
    if (gdb_) gdb_->run_ended();
    finish(std::nullopt, 0);
  });

  cpu::CortexM3::Options options;
  options.observer = this;
  options.tell = tell;
  cpu::CortexM3 core(*board_, image_, std::move(options));
  rover_sim::end_image_run(m, core.run(), "sim-explore");
}

void ExplorationRun::on_fork(void* self, std::uint64_t group) {
  auto& r = *static_cast<ExplorationRun*>(self);
  if (r.role_ == Role::Replay) {
    r.apply(r.candidate_.shift);
    return;
  }
  if (r.part_ != Part::Baseline) return;  // a shifted run inherits the later fork points
  r.fork_group(static_cast<std::size_t>(group));
}

// Runs at a fork point of the baseline, with virtual time standing still, so each child of the
// group starts from the same state.
void ExplorationRun::fork_group(std::size_t group) {
  for (const std::size_t index : groups_[group]) {
    while (running_.size() >= settings_.jobs) reap(true);
    // Output still buffered would be copied into the child and written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("sim-explore: fork");
      std::_Exit(1);
    }
    if (pid == 0) {
      // The child must not keep the parent's handler, which kills the whole process group.
      std::signal(SIGTERM, SIG_DFL);
      become_shifted(index);
      // The child leaves the loop here, so it forks none of the remaining candidates and goes on
      // simulating from this moment.
      return;
    }
    running_[pid] = index;
    ++forked_;
  }
  reap(false);
}

// With block it waits for one child and returns, which frees one job slot. Without it, it takes
// those that have already ended. It also returns when there are no children left to wait for.
void ExplorationRun::reap(bool block) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
    if (pid <= 0) return;
    const auto it = running_.find(pid);
    if (it != running_.end()) {
      exit_status_[it->second] = status;
      running_.erase(it);
      ++reaped_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress_ > std::chrono::seconds(5)) {
      last_progress_ = now;
      std::fprintf(stderr, "sim-explore: %s: %zu of %zu runs done, the baseline at %.3f s\n", scenario_.name.c_str(),
                   reaped_, input_.candidates.size(), static_cast<double>(board_->machine().now()) / 1e9);
    }
    if (block) return;
  }
}

// Turns the forked copy into the run of one candidate. The process lists are emptied because those
// children belong to the parent.
void ExplorationRun::become_shifted(std::size_t index) {
  part_ = Part::Shifted;
  index_ = index;
  candidate_ = input_.candidates[index];
  running_.clear();
  exit_status_.clear();
  Machine& m = board_->machine();
  // A process may be forked earlier than its shift is due, to avoid sharing an open connection. It
  // then runs unshifted up to the shift's own time.
  if (candidate_.shift.fork > m.now())
    m.schedule_at(candidate_.shift.fork, &ExplorationRun::on_apply, this);
  else
    apply(candidate_.shift);
}

void ExplorationRun::on_apply(void* self, std::uint64_t) {
  auto& r = *static_cast<ExplorationRun*>(self);
  r.apply(r.candidate_.shift);
}

// The sockets this process holds, as the kernel names them ("socket:[inode]").
std::set<std::string> open_sockets() {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A descriptor can be gone by the time its link is read, so an error skips that entry instead
    // of throwing.
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:", 0) == 0) sockets.insert(target);
  }
  return sockets;
}

// A socket this process opened (the module's HTTP connection); the ones it was born with
// (the web answers' own, in the parent) do not count.
bool ExplorationRun::connection_open() const {
  for (const auto& s : open_sockets())
    if (!inherited_sockets_.contains(s)) return true;
  return false;
}

// For a tick the delta is a distance in time, and a negative one brings the next wrap nearer. The
// wrap is read back after the shift so that note_landing() can tell the moved tick from an earlier
// one. A device shift sets one latency on all three ports.
void ExplorationRun::apply(const Shift& shift) {
  if (shift.kind == ShiftKind::Tick) {
    board_->scs().shift_systick_phase(shift.delta);
    moved_wrap_ = board_->scs().systick_next_wrap();
  } else {
    for (int port : {0, 1, 3}) board_->uart(port).set_device_latency(static_cast<Nanos>(shift.delta));
  }
}

void ExplorationRun::on_hold(void* self, std::uint64_t) {
  auto& r = *static_cast<ExplorationRun*>(self);
  // Read before the phase is moved, because record_boundary() measures its deltas from the wrap
  // that would have come.
  r.held_wrap_ = r.board_->scs().systick_next_wrap();
  if (r.connection_open())
    std::fprintf(stderr, "sim-explore: %s: the module holds a connection open at the hold: its runs share it\n",
                 r.scenario_.name.c_str());
  // The hold is 1000 s, far beyond the 20 s limit of the window, so no tick falls into the
  // recording.
  r.board_->scs().shift_systick_phase(kHold);
  r.window_open_ = true;
  r.window_start_ = r.board_->machine().now();
}

void ExplorationRun::on_window_check(void* self, std::uint64_t) {
  auto& r = *static_cast<ExplorationRun*>(self);
  Machine& m = r.board_->machine();
  if (r.part_ == Part::RecordHold && r.in_window()) {
    const Nanos now = m.now();
    // The count is tested first: once it is above zero, last_module_byte_ has a value and may be
    // read.
    const bool sent = r.module_sends_ >= kWindowSends && now >= *r.last_module_byte_ + kSendQuiet;
    if (sent || now >= r.window_start_ + kHoldLimit) {
      r.window_end_ = now;
      r.window_closed();
    }
  }
  // The check schedules itself again for the whole run, whatever the part; only a held recording
  // acts on it.
  m.schedule_in(HangWatchdog::kCheckEvery, &ExplorationRun::on_window_check, self);
}

void ExplorationRun::on_line_byte(Nanos t, int port, bool rx, std::uint8_t byte) {
  if (part_ == Part::RecordHold && in_window() && port == 0 && !rx) {
    // A gap of more than 5 ms starts a new send: bytes at 0, 1 and 2 ms are one, and a byte at 8
    // ms begins the second.
    if (!last_module_byte_ || t > *last_module_byte_ + kSendQuiet) ++module_sends_;
    last_module_byte_ = t;
  }
  if (port != 3 || rx || !window_open_ || window_done_) return;
  // Text is collected because the marks arrive one byte at a time and are searched for in the
  // whole of it.
  console_.push_back(static_cast<char>(byte));
  if (scenario_.window == WindowKind::Cycle && (part_ == Part::Record) &&
      console_.find(kHandledMark) != std::string::npos) {
    window_end_ = t;
    window_closed();
  }
  if (part_ == Part::FindWake && console_.find(kTimeoutMark) != std::string::npos && status_wake_tick_) {
    // The time-out message confirms that the latest wake of the Status task was the one wanted, so
    // its tick is written and the process ends.
    write_json(settings_.work / "wake.json", json{{"wake", *status_wake_tick_}, {"period", period()}});
    std::_Exit(0);
  }
}

// Opens or closes the window according to the scenario and the part. For a recording,
// window_closed() writes the file and ends the process, so no later task switch is seen.
void ExplorationRun::on_task(Nanos t, std::string_view name, std::string_view state) {
  // The start-up window closes and a cycle's opens at the scheduler's start: the first
  // task switch.
  if (scenario_.window == WindowKind::Startup && part_ == Part::Record) {
    window_end_ = t;
    window_closed();
    return;
  }
  if (!window_open_ && scenario_.window == WindowKind::Cycle) {
    window_open_ = true;
    window_start_ = t;
  }
  // Status woken by anything but the held tick (a code in the queue): its time-out is off.
  if (part_ == Part::RecordHold && in_window() && name == "Status" && state == "running") {
    window_end_ = t;
    window_closed();
    return;
  }
  if (part_ == Part::FindWake) {
    if (!window_open_) {
      window_open_ = true;  // the console is watched from the scheduler's start
      window_start_ = t;
      return;
    }
    if (name == "Status" && state == "running") {
      const Nanos next = board_->scs().systick_next_wrap();
      // The wrap before the next one is the tick that has just passed: next wrap at 30 ms and a
      // period of 10 ms give 20 ms. The largest value means no wrap is due.
      if (next != ~Nanos{0}) status_wake_tick_ = next - period();
    }
  }
}

// Does its work once. A recording part writes its candidates and exits with status 0; any other
// part only marks the window as done.
void ExplorationRun::window_closed() {
  if (window_done_) return;
  window_done_ = true;
  if (part_ != Part::Record && part_ != Part::RecordHold) return;
  json candidates = json::array();
  for (const auto& c : recorded_)
    candidates.push_back({{"shift", c.shift.text()}, {"pc", c.pc}, {"land", c.land}, {"fork_at", c.fork_at}});
  json executed = json::array();
  for (std::uint32_t pc : executed_) executed.push_back(pc);
  write_json(settings_.work / (part_ == Part::Record ? "record.json" : "hold.json"),
             json{{"window_start", window_start_}, {"window_end", window_end_}, {"candidates", candidates},
                  {"executed", executed}});
  std::_Exit(0);
}

// The debugger is served first, then the recording or landing notes, and the watchdog last, so an
// instruction is already noted when a hang is declared at it.
void ExplorationRun::before_instruction(std::uint32_t pc, cpu::CoreAccess& core) {
  core_ = &core;
  if (gdb_) gdb_->before_instruction(pc, core);
  if (part_ == Part::Record) {
    // Right after each tick: whether a run forked there would share an open connection.
    const Nanos wrap = board_->scs().systick_next_wrap();
    // Listing the sockets reads the file system, so it is done only when the next wrap has
    // changed, about once per tick and not at each instruction.
    if (wrap != last_wrap_seen_) {
      last_wrap_seen_ = wrap;
      if (wrap != ~Nanos{0} && wrap >= period() && !connection_open()) last_safe_fork_ = wrap - period() + 1;
    }
  }
  if (part_ == Part::Record || part_ == Part::RecordHold) {
    if (in_window()) record_boundary(pc, core);
  } else if (part_ == Part::Shifted && places_.handler_entry(pc)) {
    note_landing(pc, core);
  }
  if (hang_held_) return;
  if (auto hang = watchdog_->at_boundary(pc, core)) {
    // finish() does not return, so the lines below are reached only with a debugger attached.
    if (!gdb_) finish(hang, pc);
    // Under the debugger the core holds where the hang was declared; the report follows
    // when the debugger lets it go on.
    std::fprintf(stderr, "sim-explore: the watchdog declared a hang at pc 0x%08X; the core holds for the debugger\n", pc);
    std::fflush(stderr);
    hang_held_ = true;
    gdb_->stop_then([this, hang, pc] {
      gdb_->run_ended(1);  // the replay's status for a hang
      finish(hang, pc);
    });
  }
}

// Records at most one candidate per flash address, at the first pass where a tick could land. A
// return that leaves decided_ at 0 lets a later pass try again; one that sets it rules the address
// out.
void ExplorationRun::record_boundary(std::uint32_t pc, cpu::CoreAccess& core) {
  if (pc >= cpu::kFlashSize || decided_[pc / 2] != 0) return;
  if (core.in_handler()) {
    decided_[pc / 2] = 1;  // handler code: a tick waits until it ends
    return;
  }
  if (settings_.only && !settings_.only->contains(pc)) {
    decided_[pc / 2] = 1;
    return;
  }
  // Noted before the masking test, so the list also holds instructions that no tick can reach.
  executed_.insert(pc);
  if (scenario_.window == WindowKind::Startup) {
    decided_[pc / 2] = 1;
    return;  // no tick yet: the start-up window's shifts are drawn, not aimed
  }
  // A tick cannot land where BASEPRI or PRIMASK masks it: try a later pass.
  if (core.read_register(cpu::CoreRegister::Basepri) != 0 || (core.read_register(cpu::CoreRegister::Primask) & 1) != 0)
    return;
  const Nanos now = core.now();
  Candidate c;
  c.pc = pc;
  c.land = now;
  c.shift.kind = ShiftKind::Tick;
  if (part_ == Part::RecordHold) {
    c.shift.fork = input_.fork;
    c.fork_at = input_.fork;
    // Moves the held wrap to this instruction: a wrap due at 40 ms and an instruction at 43.2 ms
    // give +3.2 ms.
    c.shift.delta = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(held_wrap_);
  } else {
    const Nanos next = board_->scs().systick_next_wrap();
    if (next == ~Nanos{0} || next < period()) return;
    c.shift.fork = next - period() + 1;  // right after the tick before: nothing else moves
    // An instruction at or before the fork point cannot be reached by a shift applied there.
    if (c.shift.fork >= now) return;
    // The process may have to split off earlier, at the last tick without an open connection. The
    // shift itself still waits for shift.fork.
    c.fork_at = std::min(c.shift.fork, last_safe_fork_);
    // With the next wrap at 30 ms, a period of 10 ms and this instruction at 24 ms, the shift is
    // applied 1 ns after 20 ms and the delta is -6 ms.
    c.shift.delta = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(next);
  }
  decided_[pc / 2] = 1;
  recorded_.push_back(c);
}

// At a handler's first instruction: where the interrupted thread-mode code was, from the
// frame the exception entry stacked.
void ExplorationRun::note_landing(std::uint32_t, cpu::CoreAccess& core) {
  // EXC_RETURN says where the frame is: a task's stack (PSP), the main stack, or a handler.
  const std::uint32_t exc_return = core.read_register(cpu::CoreRegister::Lr);
  // Bit 3 clear means that a handler was interrupted, which is not a landing in thread mode. Bit 2
  // then selects the stack: 0xFFFFFFFD means PSP and 0xFFFFFFF9 means MSP.
  if ((exc_return & 0xFFFFFFF0u) != 0xFFFFFFF0u || (exc_return & 8u) == 0) return;
  const auto sp = core.read_register((exc_return & 4u) != 0 ? cpu::CoreRegister::Psp : cpu::CoreRegister::Msp);
  // The basic frame is eight words: R0 to R3, R12, LR, the return address in word 6 and xPSR in
  // word 7.
  std::uint8_t frame[32];
  if (!core.read_memory(sp, std::span(frame, 32))) return;
  const auto word = [&](int i) {
    return static_cast<std::uint32_t>(frame[4 * i]) | (static_cast<std::uint32_t>(frame[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(frame[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(frame[4 * i + 3]) << 24);
  };
  // A nonzero exception number in the stacked xPSR also means handler code, so the entry is
  // ignored.
  if ((word(7) & 0x1FF) != 0) return;
  const std::uint32_t at = word(6) & ~1u;
  const int exception = static_cast<int>(core.read_register(cpu::CoreRegister::Xpsr) & 0x1FF);
  const Nanos now = core.now();
  // The tick before the fork point may still be entered after it: the moved one is meant.
  if (candidate_.shift.kind == ShiftKind::Tick && exception == kExceptionSysTick && !landed_ && now >= moved_wrap_)
    landed_ = at;
  // A changed latency can move many interrupts, so all entries between the shift and the window's
  // end are collected, not just the first.
  if (candidate_.shift.kind == ShiftKind::Device && now >= candidate_.shift.fork && now <= input_.window_end)
    landings_.insert(at);
}

// Used by a child, a replay and the baseline alike. For the baseline candidate_ is still the
// default one, so only the outcome, the time and the streams tell something there.
json ExplorationRun::outcome_json(const std::optional<Hang>& hang, std::uint32_t pc) {
  json j;
  j["shift"] = candidate_.shift.text();
  j["target"] = candidate_.pc;
  j["outcome"] = hang ? hang->kind : "ok";
  j["t"] = board_->machine().now();
  if (hang) {
    j["detail"] = hang->detail;
    j["pc"] = pc;
    j["where"] = places_.describe(pc);
    // The kernel's view is needed only to name the task of a hang, so it is built on demand and
    // reads memory through the core last seen.
    if (!kernel_ && core_ != nullptr) {
      cpu::CoreAccess* core = core_;
      kernel_ = std::make_unique<cpu::KernelView>(image_, [core](std::uint32_t a, std::span<std::uint8_t> out) {
        return core->read_memory(a, out);
      });
    }
    const std::uint32_t tcb = kernel_ ? kernel_->current_task() : 0;
    j["task"] = tcb != 0 ? kernel_->name(tcb) : "(no task yet)";
  }
  // Null means that the moved tick was not seen entering from thread mode, which finish_baseline()
  // counts as a miss.
  j["landed"] = landed_ ? json(*landed_) : json(nullptr);
  json landings = json::array();
  for (std::uint32_t a : landings_) landings.push_back(a);
  j["landings"] = landings;
  json streams = json::array();
  for (const auto& s : capture_.streams()) streams.push_back(hex(s));
  j["streams"] = streams;
  return j;
}

// Reached at the end of virtual time, without a hang, or from the watchdog with one. What is
// written depends on the part, so a forked child takes the Shifted branch although its role is
// Baseline.
void ExplorationRun::finish(const std::optional<Hang>& hang, std::uint32_t pc) {
  switch (part_) {
    case Part::Record:
    case Part::RecordHold:
      // The window never closed (or the run hung inside it): what was recorded still counts.
      if (hang) std::fprintf(stderr, "sim-explore: %s: the recording run hung: %s\n", scenario_.name.c_str(), hang->detail.c_str());
      window_end_ = board_->machine().now();
      window_closed();
      std::_Exit(1);
    case Part::FindWake:
      std::fprintf(stderr, "sim-explore: %s: the Status task never timed out\n", scenario_.name.c_str());
      std::_Exit(1);
    case Part::Shifted: {
      json j = outcome_json(hang, pc);
      if (role_ == Role::Replay) {
        j.erase("streams");
        j.erase("target");
        if (landed_) j["landed_where"] = places_.describe(*landed_);
        std::printf("%s\n", j.dump(2).c_str());
        std::fflush(nullptr);
        // For a replay the exit status is the verdict: 1 for a hang, 0 otherwise.
        std::_Exit(hang ? 1 : 0);
      }
      write_json(settings_.work / ("run-" + std::to_string(index_) + ".json"), j);
      std::fflush(nullptr);
      // A child that hung also exits with 0, because its outcome is in the file. The parent goes
      // by the file and looks at the status only when there is none.
      std::_Exit(0);
    }
    case Part::Baseline:
      finish_baseline(outcome_json(hang, pc));
  }
  std::_Exit(1);
}

// Every run compared with the baseline: a hang, a stop of the process, or a line whose
// bytes differ from the baseline's where both have bytes.
void ExplorationRun::finish_baseline(const json& own) {
  while (!running_.empty()) reap(true);
  const auto& base = own["streams"];
  json hangs = json::array(), divergences = json::array(), stops = json::array();
  std::set<std::uint32_t> landings;
  std::size_t exact = 0, aimed = 0, not_started = 0, done = 0;
  json misses = json::array();  // the first runs whose tick did not land where it was aimed
  for (std::size_t i = 0; i < input_.candidates.size(); ++i) {
    const auto path = settings_.work / ("run-" + std::to_string(i) + ".json");
    std::ifstream in(path);
    // Exceptions are off, so a missing or unreadable file gives a discarded value, which is the
    // sign of a run that left no result.
    json r = json::parse(in, nullptr, false);
    if (r.is_discarded()) {
      const auto it = exit_status_.find(i);
      // No exit status at all means that the candidate was never forked.
      if (it == exit_status_.end()) {
        ++not_started;  // its fork point lies after the baseline's end (a hang of its own)
        continue;
      }
      const int status = it->second;
      char text[96];
      if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "the run's process ended on signal %d", WTERMSIG(status));
      else
        std::snprintf(text, sizeof text, "the run's process ended with status %d and no result", WEXITSTATUS(status));
      stops.push_back({{"index", input_.candidates[i].index},
                       {"shift", input_.candidates[i].shift.text()},
                       {"target", aimed_at(input_.candidates[i].pc)},
                       {"detail", text}});
      continue;
    }
    std::filesystem::remove(path);
    ++done;
    // A pc of 0 marks a shift that was not aimed at an instruction, so it cannot hit or miss.
    if (input_.candidates[i].pc != 0) {
      ++aimed;
      const bool landed = !r["landed"].is_null();
      if (landed && r["landed"].get<std::uint32_t>() == input_.candidates[i].pc) {
        // Only an exact address counts as a hit. The misses listed are capped at kMissesShown,
        // while the counts cover every aimed run.
        ++exact;
      } else if (misses.size() < kMissesShown) {
        misses.push_back({{"index", input_.candidates[i].index},
                          {"target", places_.describe(input_.candidates[i].pc)},
                          {"landed", landed ? places_.describe(r["landed"].get<std::uint32_t>()) : "nowhere in thread mode"}});
      }
      if (landed) landings.insert(r["landed"].get<std::uint32_t>());
    }
    for (const auto& a : r["landings"]) landings.insert(a.get<std::uint32_t>());
    if (r["outcome"] != "ok") {
      r.erase("streams");
      r["target_where"] = places_.describe(input_.candidates[i].pc);
      r["index"] = input_.candidates[i].index;
      hangs.push_back(r);
      // A hung run is reported as a hang only; its streams are not compared.
      continue;
    }
    const auto& streams = r["streams"];
    for (std::size_t s = 0; s < base.size() && s < streams.size(); ++s) {
      const std::string a = unhex(base[s].get<std::string>()), b = unhex(streams[s].get<std::string>());
      const auto k = first_difference(a, b);
      if (!k) continue;
      // The streams alternate by direction, two for each port: s = 6 is port 3 tx and s = 7 is
      // port 3 rx. Up to 48 bytes from the first difference are shown from both sides.
      divergences.push_back({{"index", input_.candidates[i].index}, {"shift", r["shift"]}, {"target", aimed_at(input_.candidates[i].pc)}, {"port", s / 2},
                             {"dir", s % 2 ? "rx" : "tx"}, {"byte", *k}, {"kind", kind_name(divergence_kind(a, b))},
                             {"baseline", escaped(std::string_view(a).substr(*k, 48))},
                             {"run", escaped(std::string_view(b).substr(*k, 48))}});
      // Only the first differing stream of a run is reported, so each run adds at most one
      // divergence.
      break;
    }
  }
  json own_hang = own;
  own_hang.erase("streams");
  write_json(settings_.work / "summary.json",
             json{{"runs", done + stops.size()},
                  {"not_started", not_started},
                  {"aimed", aimed},
                  {"landed_exactly", exact},
                  {"misses", misses},
                  {"landing_pcs", landings},
                  {"baseline", own_hang},
                  {"hangs", hangs},
                  {"stops", stops},
                  {"divergences", divergences},
                  {"end", input_.end}});
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

// Makes the process the leader of a new group and starts the run, which ends by leaving the
// process rather than by returning.
void run_exploration_process(const cpu::FirmwareImage& image, const Scenario& scenario, const ExploreSettings& settings,
                             Role role, RoleInput input) {
  // A group of its own with the runs it forks, so that a stop takes them all.
  setpgid(0, 0);
  // Signal target 0 means the caller's own group, so a SIGTERM to this process takes its forked
  // runs with it and spares the program that started it.
  std::signal(SIGTERM, [](int) { kill(0, SIGKILL); });
  static std::unique_ptr<ExplorationRun> run;  // outlives the core, whose hooks call it until the process ends
  run = std::make_unique<ExplorationRun>(image, scenario, settings, role, std::move(input));
  run->run();
}

}  // namespace sim::explore
