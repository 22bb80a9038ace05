/*
 * Plays a scenario's steps one after another in virtual time and reports the first that fails.
 * start() schedules begin() for step 0; a step ends through held(), which schedules the next, or
 * failed(), which ends the run, and going past the last step calls finish(). Waiting steps are
 * settled from two sides: trace records entering at record(), and the deadline event set by
 * begin(). Bytes and records that come before a step wants them are kept, so a step can be met by
 * something earlier. active_ marks a step still open, and done_ turns later events away.
 */
#include "sim/scenario/scenario_runner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "sim/cpu/stack_watch.h"
#include "sim/run/devices.h"
#include "sim/run/image_run.h"
#include "sim/scenario/command_server.h"
#include "sim/wifly/wifly_faults.h"
#include "sim/wifly/wifly_module.h"
#include "sim/world/world.h"
#include "sim/world/world_rssi.h"

namespace sim::scenario {
namespace {

constexpr std::size_t kTailLines = 20;
// Bytes no wait has taken are kept up to this much; older ones can no longer match.
constexpr std::size_t kPendingLimit = 1 << 20;

// A whole-number field of a trace record's body ("\"port\":3,..."), or `fallback`.
int int_field(std::string_view fields, std::string_view key, int fallback = -1) {
  // The quotes and colon are part of the pattern, so the key "port" finds "port":3 but not
  // "report":3.
  const std::string pattern = "\"" + std::string(key) + "\":";
  const auto at = fields.find(pattern);
  if (at == std::string_view::npos) return fallback;
  int value = fallback;
  const char* first = fields.data() + at + pattern.size();
  // from_chars() leaves value alone when there is no number or it does not fit an int, so the
  // fallback stands in those cases too.
  std::from_chars(first, fields.data() + fields.size(), value);
  return value;
}

// A plain string field (no escapes in the value), or empty.
std::string_view string_field(std::string_view fields, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const auto at = fields.find(pattern);
  if (at == std::string_view::npos) return {};
  const auto from = at + pattern.size();
  const auto end = fields.find('"', from);
  return end == std::string_view::npos ? std::string_view{} : fields.substr(from, end - from);
}

std::string seconds(Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(t) / 1e9);
  return text;
}

// A line as printed: control characters escaped.
std::string printable(const std::string& line) {
  std::string out;
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else {
      // Four characters and the terminator are needed: byte 0x1b becomes \x1b.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

// "GET /Telvora/status.php?statusmotor=1 HTTP/1.0": the path and the query's parameters.
void split_request(const std::string& request_line, std::string& path, std::map<std::string, std::string>& query) {
  std::string target = request_line;
  if (const auto space = target.find(' '); space != std::string::npos) target = target.substr(space + 1);
  if (const auto space = target.find(' '); space != std::string::npos) target.resize(space);
  const auto mark = target.find('?');
  path = target.substr(0, mark);
  if (mark == std::string::npos) return;
  const std::string rest = target.substr(mark + 1);
  // The bound includes rest.size(), so an empty query or one ending in an ampersand makes one more
  // pass with an empty pair, which is skipped.
  for (std::size_t from = 0; from <= rest.size();) {
    auto amp = rest.find('&', from);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(from, amp - from);
    const auto eq = pair.find('=');
    if (!pair.empty()) query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    from = amp + 1;
  }
}

}  // namespace

// Each step gets its result entry up front as "not reached", so a run that fails early still lists
// the steps after the failure. The index in a result counts from 1, while current_ counts from 0.
ScenarioRunner::ScenarioRunner(Machine& m, Scenario scenario, RunnerContext context)
    : m_(m), scenario_(std::move(scenario)), context_(std::move(context)) {
  result_.file = scenario_.path;
  result_.name = scenario_.name;
  for (std::size_t i = 0; i < scenario_.steps.size(); ++i) {
    const Step& s = scenario_.steps[i];
    StepResult r;
    r.index = static_cast<int>(i + 1);
    r.line = s.line_number;
    r.kind = step_kind_name(s.kind);
    r.name = s.name;
    r.description = s.describe();
    r.status = "not reached";
    result_.steps.push_back(std::move(r));
  }
}

void ScenarioRunner::start() {
  std::printf("scenario %s: %s (%zu steps)\n", scenario_.path.c_str(), scenario_.name.c_str(), scenario_.steps.size());
  std::fflush(stdout);
  // The machine is handed a bare pointer to this runner, so the runner must stay alive and in
  // place while its events can still fire.
  m_.schedule_in(0, &ScenarioRunner::on_begin, this, 0);
}

void ScenarioRunner::on_begin(void* self, std::uint64_t index) { static_cast<ScenarioRunner*>(self)->begin(index); }

void ScenarioRunner::on_deadline(void* self, std::uint64_t generation) {
  auto& r = *static_cast<ScenarioRunner*>(self);
  // A deadline is not cancelled when its step is held early; it fires later and has to be
  // recognised as stale. If one wait set generation 5 and the next set 6, the event carrying 5
  // does nothing, even though a step is active.
  if (!r.active_ || generation != r.generation_) return;
  const Step& step = r.scenario_.steps[r.current_];
  // For these two kinds the deadline is the success: the time ran out and nothing unwanted came.
  // For the other waits it is the failure.
  if (step.kind == StepKind::NoLineError || step.kind == StepKind::Quiet) {
    r.held(std::string(step.kind == StepKind::Quiet ? "nothing" : "no line error") + " in " + seconds(step.within));
    return;
  }
  r.failed("waited " + seconds(step.within) + " of virtual time for " + step.describe() + ", from " +
           seconds(r.step_began_) + " to " + seconds(r.m_.now()));
}

void ScenarioRunner::begin(std::size_t index) {
  if (done_) return;
  // A scenario without steps arrives here at once and passes.
  if (index >= scenario_.steps.size()) {
    finish(0);
    return;
  }
  current_ = index;
  step_began_ = m_.now();
  result_.steps[index].began_ns = step_began_;
  const Step& step = scenario_.steps[index];
  regex_.reset();
  switch (step.kind) {
    case StepKind::Queue:
      // With a server in this process the value is queued directly. Otherwise it goes to the web
      // host, and a non-empty answer is the reason it could not be queued.
      if (context_.server != nullptr) {
        context_.server->queue(step.value);
      } else if (const std::string why = queue_at_rover_web(context_.web_host, context_.web_port, step.value);
                 !why.empty()) {
        failed(why);
        return;
      }
      // held() ignores a step that is not active, so even a step that completes at once must be
      // opened first, or the scenario would stop advancing here.
      active_ = true;
      held();
      return;
    case StepKind::SetRssi:
      context_.devices->rssi->hold(step.value);
      active_ = true;
      held();
      return;
    case StepKind::SetPosition:
      context_.devices->world->place({step.x, step.y}, step.heading_deg);
      active_ = true;
      held();
      return;
    case StepKind::Fault:
      context_.devices->wifly->set_fault(*sim::wifly::parse_wifly_fault(step.label), step.on);
      active_ = true;
      held();
      return;
    case StepKind::Mark: {
      active_ = true;
      // dump() supplies the quotes and escapes, so a label containing a quote still leaves the
      // record valid JSON.
      m_.trace("mark", "\"label\":" + nlohmann::json(step.label).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      held();
      return;
    }
    case StepKind::StackBelow: {
      active_ = true;
      std::string why, note;
      if (check_stack(why, note))
        held(note);
      else
        failed(why);
      return;
    }
    default:
      break;
  }
  // The waits: what came already may hold the step at once.
  active_ = true;
  if (step.kind == StepKind::NoLineError && step.since_start) {
    // The line's value doubles as its port number, which is how record() files the first error of
    // each port. An error from before this step therefore fails it without any waiting.
    if (const std::string& first = first_line_error_[static_cast<std::size_t>(step.line)]; !first.empty()) {
      failed("a line error on the " + std::string(line_name(step.line)) + " line before this step, " + first);
      return;
    }
  }
  // Deadlines of earlier waits become stale from here on.
  ++generation_;
  // The regex must be built before pending text is searched, as both try_wait_on_pending() and
  // byte() use it through regex_.
  if (step.kind == StepKind::Wait && step.regex) regex_ = std::make_unique<std::regex>(step.text, std::regex::ECMAScript);
  if (step.kind == StepKind::Wait && try_wait_on_pending()) return;
  if (step.kind == StepKind::ExpectMotor || step.kind == StepKind::ExpectRequest) {
    auto& seen = step.kind == StepKind::ExpectMotor ? motors_ : requests_;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const bool match = step.kind == StepKind::ExpectMotor ? matches_motor(seen[i].fields) : matches_request(seen[i].fields);
      if (match) {
        // Copied because the erase below destroys the record it came from.
        const std::string fields = seen[i].fields;
        // Records before the match go as well, so expectations are met in the order things
        // happened. With three records and a match on the second, only the third is left for later
        // steps.
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        held(shown_record(fields));
        return;
      }
    }
  }
  // Reached only when nothing already received settles the step; from here a record or this
  // deadline decides it.
  m_.schedule_in(step.within, &ScenarioRunner::on_deadline, this, generation_);
}

void ScenarioRunner::held(const std::string& note) {
  // Guards against a second ending, which would schedule the next step twice.
  if (!active_ || done_) return;
  active_ = false;
  auto& r = result_.steps[current_];
  r.status = "held";
  r.ended_ns = m_.now();
  r.note = note;
  const Step& step = scenario_.steps[current_];
  std::printf("  step %zu (line %d) %s: %s at %s%s%s\n", current_ + 1, step.line_number, step_kind_name(step.kind),
              step.describe().c_str(), seconds(m_.now()).c_str(), note.empty() ? "" : ": ", printable(note).c_str());
  // The next step begins from an event of its own, never inside a trace record.
  m_.schedule_in(0, &ScenarioRunner::on_begin, this, current_ + 1);
}

// Ends the run at the first failure. Unlike held() it does not need an active step, so begin() can
// call it before opening one. Setting done_ first makes records and deadlines that still arrive
// harmless to the result.
void ScenarioRunner::failed(const std::string& why) {
  if (done_) return;
  active_ = false;
  done_ = true;
  const Step& step = scenario_.steps[current_];
  auto& r = result_.steps[current_];
  r.status = "failed";
  r.ended_ns = m_.now();
  r.note = why;
  std::string report = "FAIL " + scenario_.path + ":" + std::to_string(step.line_number) + ": step " +
                       std::to_string(current_ + 1) + " (" + step_kind_name(step.kind) +
                       (step.name.empty() ? "" : ", " + step.name) + "): " + why + "\n";
  report += tail(step);
  if (!context_.replay.empty()) {
    report += "replay this run under gdb, stopped at this step:\n";
    for (const auto& line : context_.replay) report += "  " + line + "\n";
  }
  // The report starts with the FAIL line, which to_junit() later uses as the short message.
  result_.failure = report;
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  result_.passed = false;
  result_.virtual_ns = m_.now();
  if (!context_.result_path.empty()) {
    // The result is on disk before the run is stopped or ended, so it can be read even while a
    // debugger holds the process. The braces close the file, which flushes it.
    std::ofstream out(context_.result_path, std::ios::binary | std::ios::trunc);
    out << to_json(result_);
  }
  // When the hook returns true, ending the run is left to the callback it was given; otherwise it
  // ends here.
  if (context_.stop_for_debugger && context_.stop_for_debugger([this] { context_.end(1); })) return;
  context_.end(1);
}

void ScenarioRunner::finish(int status) {
  done_ = true;
  result_.passed = status == 0;
  result_.virtual_ns = m_.now();
  std::printf("PASS %s (%zu steps, %s of virtual time)\n", scenario_.path.c_str(), scenario_.steps.size(),
              seconds(m_.now()).c_str());
  std::fflush(stdout);
  if (!context_.result_path.empty()) {
    std::ofstream out(context_.result_path, std::ios::binary | std::ios::trunc);
    out << to_json(result_);
  }
  context_.end(status);
}

// Picks the line that best explains the failure. Waits, quiet steps and line errors show their own
// line, motor and request expectations show what the chip sent on the motor or module line, and
// the remaining kinds show the console.
std::string ScenarioRunner::tail(const Step& step) const {
  Line line = step.line;
  bool from_chip = step.from_chip;
  if (step.kind == StepKind::ExpectMotor) line = Line::Motor, from_chip = true;
  if (step.kind == StepKind::ExpectRequest) line = Line::Module, from_chip = true;
  if (step.kind == StepKind::NoLineError) from_chip = true;
  if (step.kind != StepKind::Wait && step.kind != StepKind::NoLineError && step.kind != StepKind::Quiet && step.kind != StepKind::ExpectMotor &&
      step.kind != StepKind::ExpectRequest)
    line = Line::Console, from_chip = true;
  // The cast is there because stream() is not const; the stream is only read.
  const Stream& s = const_cast<ScenarioRunner*>(this)->stream(line, from_chip);
  std::string out = std::string("last lines of the ") + line_name(line) + " line (port " +
                    std::to_string(static_cast<int>(line)) + ", " + (from_chip ? "from the chip" : "to the chip") + "):\n";
  std::deque<std::string> lines = s.last_lines;
  // The unfinished line counts towards the limit: with 20 full lines and a partial one, the oldest
  // full line is dropped.
  if (!s.current_line.empty()) lines.push_back(s.current_line);
  while (lines.size() > kTailLines) lines.pop_front();
  if (lines.empty()) out += "  (nothing)\n";
  for (const auto& l : lines) out += "  | " + printable(l) + "\n";
  return out;
}

// Looks for the awaited text in what arrived before the step began. A match uses up the bytes
// through its end and leaves the rest for the next wait; without one, pending stays as it is and
// byte() carries on from there.
bool ScenarioRunner::try_wait_on_pending() {
  const Step& step = scenario_.steps[current_];
  Stream& s = stream(step.line, step.from_chip);
  if (!step.regex) {
    const auto at = s.pending.find(step.text);
    if (at == std::string::npos) return false;
    s.pending.erase(0, at + step.text.size());
    // line_start must be set again after the erase, since it is an offset into pending. With
    // pending "boot ok\r\nready" and the text "ok", seven bytes go, "\r\nready" is left, and
    // line_start becomes 2.
    const auto last_break = s.pending.find_last_of("\r\n");
    s.line_start = last_break == std::string::npos ? 0 : last_break + 1;
    held();
    return true;
  }
  // Complete lines only: a line is matched once it has ended.
  std::size_t from = 0;
  while (true) {
    const auto end = s.pending.find_first_of("\r\n", from);
    // The unfinished line stays in pending, and byte() tests it once its end arrives.
    if (end == std::string::npos) return false;
    const std::string line = s.pending.substr(from, end - from);
    // Empty lines are skipped, since "\r\n" counts as two breaks with an empty line between them.
    if (!line.empty() && std::regex_search(line, *regex_)) {
      s.pending.erase(0, end + 1);
      s.line_start = 0;
      const auto last_break = s.pending.find_last_of("\r\n");
      if (last_break != std::string::npos) s.line_start = last_break + 1;
      held(line);
      return true;
    }
    from = end + 1;
  }
}

void ScenarioRunner::byte(int port, bool from_chip, std::uint8_t value) {
  if (port != 0 && port != 1 && port != 3) return;
  // Two streams for each port, the chip's output first: port 3 towards the chip is stream 7.
  Stream& s = streams_[static_cast<std::size_t>(port) * 2 + (from_chip ? 0u : 1u)];  // port is 0, 1 or 3 here
  const char c = static_cast<char>(value);
  // The last lines, for a failure's report.
  if (c == '\r' || c == '\n') {
    if (!s.current_line.empty()) {
      s.last_lines.push_back(std::move(s.current_line));
      // A moved-from string has no promised content, so it is cleared before reuse.
      s.current_line.clear();
      if (s.last_lines.size() > kTailLines) s.last_lines.pop_front();
    }
  } else if (s.current_line.size() < 4096) {
    s.current_line += c;
  }
  s.pending += c;
  if (s.pending.size() > kPendingLimit) {
    // Cuts down to half the limit, so the costly erase happens once in about half a million bytes
    // and not on every byte. At 1048577 bytes, 524289 are dropped and 524288 stay; line_start
    // moves back by the same amount, or to 0 if its line was cut.
    const std::size_t drop = s.pending.size() - kPendingLimit / 2;
    s.pending.erase(0, drop);
    s.line_start = s.line_start > drop ? s.line_start - drop : 0;
  }
  // Between steps only the line boundary is tracked; the byte itself waits in pending for the next
  // step.
  if (!active_ || done_) {
    if (c == '\r' || c == '\n') s.line_start = s.pending.size();
    return;
  }
  const Step& step = scenario_.steps[current_];
  if (step.kind == StepKind::Quiet && static_cast<int>(step.line) == port && step.from_chip == from_chip) {
    char what[16];
    std::snprintf(what, sizeof what, "0x%02x", value);
    failed(std::string("byte ") + what + " on the " + line_name(step.line) + " line at " + seconds(m_.now()) + ", " +
           seconds(m_.now() - step_began_) + " into the step");
    return;
  }
  const bool watched = step.kind == StepKind::Wait && static_cast<int>(step.line) == port && step.from_chip == from_chip;
  if (watched && !step.regex) {
    const std::string& t = step.text;
    // Comparing the end of pending is enough: begin() has already searched the older bytes, and
    // each later byte was tested as it came.
    if (s.pending.size() >= t.size() && s.pending.compare(s.pending.size() - t.size(), t.size(), t) == 0) {
      // Nothing before the match can serve a later wait, so all of it is dropped.
      s.pending.clear();
      s.line_start = 0;
      held();
      return;
    }
  }
  if (c == '\r' || c == '\n') {
    // The break just added is left out of the line. With line_start 0 and pending "ab\n", end is
    // 2, the line is "ab", and the next line starts at 3.
    const std::size_t end = s.pending.size() - 1;
    const std::string line = s.pending.substr(s.line_start, end - s.line_start);
    s.line_start = s.pending.size();
    if (watched && step.regex && !line.empty() && std::regex_search(line, *regex_)) {
      s.pending.clear();
      s.line_start = 0;
      held(line);
    }
  }
}

// What a report shows of a matched record: the server's address is left out, as the
// built-in server's port differs from run to run.
std::string ScenarioRunner::shown_record(std::string_view fields) {
  // A record's fields come without their braces, so they are added to make an object. Records with
  // no request, such as motor ones, are shown as they came.
  const auto j = nlohmann::json::parse("{" + std::string(fields) + "}", nullptr, false);
  if (j.is_discarded() || !j.contains("request")) return "{" + std::string(fields) + "}";
  return j.value("request", "") + ": " + j.value("outcome", "") + " (status " + std::to_string(j.value("status", 0)) +
         ", " + std::to_string(j.value("bytes", 0)) + " bytes)";
}

// A negative motor or speed and an empty direction in the step mean that any value will do. A
// field missing from the record reads as -1 or empty, and so does not match a value the step asks
// for.
bool ScenarioRunner::matches_motor(const std::string& fields) const {
  const Step& step = scenario_.steps[current_];
  if (step.motor >= 0 && int_field(fields, "motor") != step.motor) return false;
  if (!step.motor_dir.empty() && string_field(fields, "dir") != step.motor_dir) return false;
  if (step.speed >= 0 && int_field(fields, "speed") != step.speed) return false;
  return true;
}

bool ScenarioRunner::matches_request(const std::string& fields) const {
  const Step& step = scenario_.steps[current_];
  const auto j = nlohmann::json::parse("{" + fields + "}", nullptr, false);
  if (j.is_discarded()) return false;
  std::string path;
  std::map<std::string, std::string> query;
  split_request(j.value("request", ""), path, query);
  if (path != step.path) return false;
  // The step's parameters have to be present with equal values, but the request may carry more: a
  // step asking for a=1 accepts "?a=1&b=2".
  for (const auto& [key, value] : step.query) {
    const auto it = query.find(key);
    if (it == query.end() || it->second != value) return false;
  }
  return step.outcome.empty() || j.value("outcome", "") == step.outcome;
}

bool ScenarioRunner::check_stack(std::string& why, std::string& note) const {
  const Step& step = scenario_.steps[current_];
  // Holding here with a note lets one scenario run on both kinds of build.
  if (context_.image == nullptr || context_.image->core() == nullptr) {
    note = "not measured on the host build (its tasks run on host stacks); checked with --image";
    return true;
  }
  const auto depths = context_.image->core()->stack_depths();
  std::string names;
  for (const auto& d : depths) {
    if (d.name == step.label) {
      // The limit itself is too deep: with a limit of 512, a depth of 511 holds and 512 fails.
      if (d.deepest < static_cast<std::uint32_t>(step.value)) {
        note = std::to_string(d.deepest) + " bytes deep";
        return true;
      }
      why = "the stack of " + d.name + " reached " + std::to_string(d.deepest) + " bytes, not below " +
            std::to_string(step.value) + " (its block: " + std::to_string(d.size) + ")";
      return false;
    }
    // Collected for the message below, so a mistyped label can be checked against the stacks that
    // exist.
    names += (names.empty() ? "" : ", ") + d.name;
  }
  why = "no stack named '" + step.label + "' has run yet (there are: " + names + ")";
  return false;
}

// The entry point for trace records. Bytes go to the streams, motor and request records are
// matched or kept, and line errors are remembered; other events are ignored.
void ScenarioRunner::record(Nanos, std::string_view ev, std::string_view fields) {
  if (done_) return;
  if (ev == "uart") {
    // A missing port reads as -1, which byte() turns away. "tx" is seen from the chip, so it means
    // bytes the chip sent.
    byte(int_field(fields, "port"), string_field(fields, "dir") == "tx", static_cast<std::uint8_t>(int_field(fields, "byte", 0)));
    return;
  }
  if (ev == "motor" || ev == "wifly_http") {
    const bool motor = ev == "motor";
    auto& seen = motor ? motors_ : requests_;
    if (active_) {
      const Step& step = scenario_.steps[current_];
      const bool wanted = motor ? step.kind == StepKind::ExpectMotor : step.kind == StepKind::ExpectRequest;
      if (wanted && (motor ? matches_motor(std::string(fields)) : matches_request(std::string(fields)))) {
        // The older records were already tried when the step began and did not match, so they are
        // dropped just as begin() drops the ones it passes over.
        seen.clear();
        held(shown_record(fields));
        return;
      }
    }
    // Once 4096 records are waiting, further ones are not kept for later steps, though an active
    // step still sees them as they arrive.
    if (seen.size() < 4096) seen.push_back({std::string(fields)});
    return;
  }
  if (ev == "line_error") {
    const int port = int_field(fields, "port");
    // Stored whether or not a step is active, and only the first for each port, so that a later
    // step covering the time since the start can report it.
    if (port >= 0 && port < static_cast<int>(first_line_error_.size()) && first_line_error_[static_cast<std::size_t>(port)].empty())
      first_line_error_[static_cast<std::size_t>(port)] = "at " + seconds(m_.now()) + ": {" + std::string(fields) + "}";
    if (!active_) return;
    const Step& step = scenario_.steps[current_];
    if (step.kind == StepKind::NoLineError && int_field(fields, "port") == static_cast<int>(step.line))
      failed("a line error on the " + std::string(line_name(step.line)) + " line at " + seconds(m_.now()) + ": {" +
             std::string(fields) + "}");
  }
}

}  // namespace sim::scenario
