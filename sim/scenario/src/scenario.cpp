// Reads a scenario file with yaml-cpp. Every node keeps its place in the file, so each
// mistake names the line and column of the value at fault.
#include "sim/scenario/scenario.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string_view>

#include "protocol/command_code.h"
#include "protocol/firmware_paths.h"
#include "sim/run/settings.h"
#include "sim/wifly/wifly_faults.h"

namespace sim::scenario {
namespace {

// A mistake at a node: thrown inside this file only, caught by load_scenario().
struct Mistake {
  // Counts lines and columns from 0, as yaml-cpp does; load_scenario() adds 1 to both when it
  // builds the message.
  YAML::Mark mark;
  std::string message;
};

// Because this never returns, functions such as line_of() and boolean() can end in a call to it
// without a return value. The node must exist, since its place in the file is what the message
// points at.
[[noreturn]] void fail(const YAML::Node& node, std::string message) { throw Mistake{node.Mark(), std::move(message)}; }

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// A list, a mapping or a key with nothing after it fails here, while a quoted empty string passes
// as empty text. Callers that cannot use an empty value must test for it themselves. The text
// comes back as written, with no conversion.
std::string scalar(const YAML::Node& node, const std::string& what) {
  if (!node.IsScalar()) fail(node, what + " must be a single value");
  return node.Scalar();
}

// Both bounds are allowed values. from_chars skips no blanks and takes no plus sign, and the test
// on `rest` refuses anything left over, so "+7", "7x" and "7.0" all fail. A number too large for
// long long sets `ec` and gets the same message as one outside the range.
long long integer(const YAML::Node& node, const std::string& what, long long min, long long max) {
  const std::string text = scalar(node, what);
  long long value = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || rest != text.data() + text.size() || text.empty() || value < min || value > max)
    fail(node, what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not " +
                   in_quotes(text));
  return value;
}

// from_chars reads "inf" and "nan" as valid doubles, so the isfinite() test is what keeps them out
// of the positions. Exponents are accepted: "1e3" gives 1000.
double number(const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(node, what);
  double value = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || rest != text.data() + text.size() || text.empty() || !std::isfinite(value))
    fail(node, what + " must be a number, not " + in_quotes(text));
  return value;
}

// The spellings are compared exactly, so "True" or "ON" is a mistake even though YAML readers
// often accept them.
bool boolean(const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(node, what);
  if (text == "true" || text == "on" || text == "yes") return true;
  if (text == "false" || text == "off" || text == "no") return false;
  fail(node, what + " must be true or false, not " + in_quotes(text));
}

// The conversion is left to rover_sim::parse_duration(); an empty result from it becomes a mistake
// at this value.
Nanos duration(const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(node, what);
  const auto d = rover_sim::parse_duration(text);
  if (!d) fail(node, what + ": " + in_quotes(text) + " is not a time such as 90s, 1.5s, 250ms or 10m");
  return *d;
}

// The keys a mapping may hold; any other is a mistake at that key.
void only_keys(const YAML::Node& map, const std::set<std::string>& allowed, const std::string& what) {
  for (const auto& item : map) {
    const std::string key = item.first.Scalar();
    if (!allowed.contains(key)) {
      std::string list;
      // The set is sorted, so the message lists the allowed keys alphabetically, whatever order
      // the caller wrote them in.
      for (const auto& k : allowed) list += (list.empty() ? "" : ", ") + k;
      fail(item.first, in_quotes(key) + " is not a field of " + what + " (it takes " + list + ")");
    }
  }
}

// An absent node has no place of its own, so the mistake is put at `map`. read_step() passes the
// whole step there, and the message therefore points at the step's beginning rather than at its
// body.
YAML::Node required(const YAML::Node& map, const YAML::Node& node, const char* key, const std::string& what) {
  if (!node) fail(map, what + " needs " + in_quotes(key));
  return node;
}

Line line_of(const YAML::Node& node) {
  const std::string name = scalar(node, "line");
  if (name == "console") return Line::Console;
  if (name == "module") return Line::Module;
  if (name == "motor") return Line::Motor;
  fail(node, in_quotes(name) + " is not a line: console, module or motor");
}

// A command by the operator's word ("right") or by its code.
int command_code_of(const YAML::Node& node, const std::string& what) {
  // Names are tried before codes, and the loop gathers them in `words` for the message in case
  // none fits. Only text starting with a digit or '-' is then read as a code, so a misspelt word
  // gets the list of names while a code out of range gets the allowed range from integer().
  const std::string text = scalar(node, what);
  std::string words;
  for (const protocol::CommandCode c : protocol::kCommandCodes) {
    if (text == protocol::command_name(c)) return static_cast<int>(c);
    words += std::string(words.empty() ? "" : ", ") + std::string(protocol::command_name(c));
  }
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
    return static_cast<int>(integer(node, what + " code", protocol::kFirstCommandCode, protocol::kLastCommandCode));
  fail(node, in_quotes(text) + " is not a command: " + words + " (or its code)");
}

// The firmware's requests by name, so that a scenario repeats none of its paths.
struct NamedRequest {
  // The names are repeated in the messages of with_paths() and read_step(), which must be kept in
  // step with the table.
  const char* name;
  std::string_view path;
  std::string_view query;  // the report's parameter, or empty
  const char* value_key;   // the step's key for the parameter's value, or nullptr
};
// A non-null value_key must also be among the keys that expect_request allows and be covered by
// the loop over "command" and "dbm" in read_step(); otherwise a scenario could not give the value.
constexpr NamedRequest kNamedRequests[] = {
    {"command-page", protocol::kCommandPagePath, "", nullptr},
    {"status-report", protocol::kStatusReportPath, protocol::kStatusReportQuery, "command"},
    {"rssi-report", protocol::kRssiReportPath, protocol::kRssiReportQuery, "dbm"},
};

// The pointer leads into the constant table, so callers may keep it; nullptr means no such name.
const NamedRequest* named_request(const std::string& name) {
  for (const NamedRequest& r : kNamedRequests)
    if (name == r.name) return &r;
  return nullptr;
}

// A wait's text with each {{NAME}} of a named request replaced by its path.
std::string with_paths(const YAML::Node& node, std::string text) {
  // For "a {{rssi-report}}", `at` is 2 and `end` is 15: the name is the 11 characters from 4, and
  // 15 characters from 2 are replaced, braces included. The search goes on after the inserted
  // path, so that path is never scanned for braces itself.
  for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at)) {
    const auto end = text.find("}}", at);
    if (end == std::string::npos) fail(node, "'{{' without its '}}' in " + in_quotes(text));
    const std::string name = text.substr(at + 2, end - at - 2);
    const NamedRequest* found = named_request(name);
    if (found == nullptr)
      fail(node, in_quotes("{{" + name + "}}") + " names no request: command-page, status-report or rssi-report");
    text.replace(at, end + 2 - at, found->path);
    at += found->path.size();
  }
  return text;
}

// Takes the possibly absent `dir` value directly: without it the step watches what the chip sends.
bool from_chip_of(const YAML::Node& node) {
  if (!node) return true;
  const std::string dir = scalar(node, "dir");
  if (dir == "tx") return true;
  if (dir == "rx") return false;
  fail(node, in_quotes(dir) + " is not a direction: tx (from the chip) or rx (to the chip)");
}

// Options that belong to the command line, not to one scenario's run.
const std::set<std::string> kCommandLineOnly = {"scenario", "jobs",   "junit", "scenario-result", "gdb",  "image",
                                                "duration", "speed",  "ui",    "web-server",      "help", "step-waits",
                                                "interrupts-at-instructions"};
// Values of these options are file paths, which read_options() resolves against the scenario's
// folder instead of the current directory.
const std::set<std::string> kFileOptions = {"world", "trace", "vcd", "perfetto"};

// Turns each entry into command-line words and appends them in file order. `seed: 7` gives
// "--seed" "7", and a list repeats the option: `fault: [a, b]` gives "--fault" "a" "--fault" "b".
void read_options(const YAML::Node& options, const std::filesystem::path& folder, OptionCheck check, Scenario& s) {
  if (!options.IsMap()) fail(options, "options must be a mapping of rover-sim options (seed: 7, fault: [...])");
  for (const auto& item : options) {
    const std::string key = item.first.Scalar();
    if (kCommandLineOnly.contains(key))
      fail(item.first, in_quotes(key) + " is an option of the command line, not of a scenario");
    // A single value becomes a list of one, so the loop below handles both forms alike. An empty
    // list adds no words.
    std::vector<YAML::Node> values;
    if (item.second.IsSequence()) {
      for (const auto& v : item.second) values.push_back(v);
    } else {
      values.push_back(item.second);
    }
    for (const auto& v : values) {
      std::vector<std::string> words = {"--" + key};
      const std::string text = scalar(v, "option " + in_quotes(key));
      // The value true stands for a bare flag, so the option goes out with no second word. Other
      // text, "false" and "on" included, is passed as the option's value.
      if (text != "true") {
        std::string value = text;
        // With the scenario in "sets", the world "../w.yaml" becomes "w.yaml". The path is tidied
        // as text only, without looking at the disk. An empty value is left alone, since joining
        // it would turn it into the folder itself.
        if (kFileOptions.contains(key) && !value.empty() && std::filesystem::path(value).is_relative())
          value = (folder / value).lexically_normal().string();
        words.push_back(value);
      }
      // The check runs for each value separately, so a refused entry in a list is reported at that
      // entry. Words join option_words only after they pass.
      if (const std::string why = check(words); !why.empty()) fail(v, why);
      s.option_words.insert(s.option_words.end(), words.begin(), words.end());
    }
  }
}

// Works in two passes. The loop takes the keys common to the steps and sets aside the one that
// names the kind, since a mapping's keys may come in any order; the chain below then reads `body`
// by that kind.
Step read_step(const YAML::Node& node) {
  if (!node.IsMap()) fail(node, "a step is a mapping such as {wait: {line: console, text: \"...\"}, within: 5s}");
  static const std::set<std::string> kKinds = {"wait",    "expect_motor", "expect_request", "queue",       "rssi",
                                               "position", "fault",        "no_line_error",  "stack_below", "mark",
                                               "quiet"};
  Step step;
  step.line_number = node.Mark().line + 1;
  // Stands unless the step gives its own time. `within` and `for` fill the same field, and neither
  // is tied to particular kinds here.
  step.within = kDefaultStepLimit;
  YAML::Node body;
  std::string kind;
  for (const auto& item : node) {
    const std::string key = item.first.Scalar();
    if (key == "within" || key == "for") {
      step.within = duration(item.second, key);
    } else if (key == "name") {
      step.name = scalar(item.second, "name");
    } else if (kKinds.contains(key)) {
      // `kind` is filled by the first kind key, so a second one in the same step is caught here
      // and does not replace the first body.
      if (!kind.empty()) fail(item.first, "a step does one thing: it has both " + in_quotes(kind) + " and " + in_quotes(key));
      kind = key;
      body = item.second;
    } else {
      fail(item.first, in_quotes(key) +
                           " is not a step: wait, expect_motor, expect_request, queue, rssi, position, fault, "
                           "no_line_error, quiet, stack_below or mark (with within, for, name)");
    }
  }
  if (kind.empty()) fail(node, "the step says nothing to do (wait, expect_motor, queue, ...)");

  if (kind == "wait") {
    step.kind = StepKind::Wait;
    if (!body.IsMap()) fail(body, "wait takes {line: ..., text: ...} or {line: ..., regex: ...}");
    only_keys(body, {"line", "dir", "text", "regex"}, "wait");
    // Indexing a YAML node with an absent key gives a node that tests false, which is what
    // required() and the optional fields rely on.
    step.line = line_of(required(node, body["line"], "line", "wait"));
    step.from_chip = from_chip_of(body["dir"]);
    if (body["text"] && body["regex"]) fail(body["regex"], "wait takes text or regex, not both");
    if (body["text"]) {
      // The paths are put in before the test for empty text, and a mistake in a {{NAME}} is placed
      // at the text's value.
      step.text = with_paths(body["text"], scalar(body["text"], "text"));
      if (step.text.empty()) fail(body["text"], "the text to wait for is empty");
    } else if (body["regex"]) {
      // A regular expression is kept as written: {{NAME}} is not replaced here, since braces have
      // their own meaning in a pattern.
      step.text = scalar(body["regex"], "regex");
      step.regex = true;
      try {
        // Compiled only to test the pattern; the step keeps the text. The regex_error has to be
        // turned into a mistake here, because load_scenario() does not catch that type.
        std::regex check(step.text, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        fail(body["regex"], in_quotes(step.text) + " is not a regular expression: " + e.what());
      }
    } else {
      fail(body, "wait needs text or regex");
    }
  } else if (kind == "expect_motor") {
    step.kind = StepKind::ExpectMotor;
    if (!body.IsMap()) fail(body, "expect_motor takes {motor: 1, dir: f, speed: 9} (any of them)");
    only_keys(body, {"motor", "dir", "speed"}, "expect_motor");
    // Fields left out keep -1 or the empty string, which mean any value. Speed 0 is a real value
    // to match, so 0 could not serve as that mark.
    if (body["motor"]) step.motor = static_cast<int>(integer(body["motor"], "motor", 1, 2));
    if (body["dir"]) {
      step.motor_dir = scalar(body["dir"], "dir");
      if (step.motor_dir != "f" && step.motor_dir != "r") fail(body["dir"], "dir is f (forward) or r (reverse)");
    }
    if (body["speed"]) step.speed = static_cast<int>(integer(body["speed"], "speed", 0, 9));
  } else if (kind == "expect_request") {
    step.kind = StepKind::ExpectRequest;
    if (!body.IsMap())
      fail(body, "expect_request takes {request: status-report, command: right} or {path: /..., query: {...}}");
    only_keys(body, {"request", "command", "dbm", "path", "query", "outcome"}, "expect_request");
    // The request takes one of two forms: a name from the table, with its value under command or
    // dbm, or a path written out with an optional query. Each branch refuses the other form's
    // keys.
    if (const YAML::Node named = body["request"]) {
      if (body["path"] || body["query"]) fail(named, "expect_request takes a request by name or a path, not both");
      const std::string name = scalar(named, "request");
      const NamedRequest* found = named_request(name);
      if (found == nullptr)
        fail(named, in_quotes(name) + " is not a request: command-page, status-report or rssi-report");
      step.path = std::string(found->path);
      // Both keys are looked at, so one that does not belong to the named request is refused
      // instead of ignored: dbm with status-report fails, and command-page takes neither.
      for (const char* key : {"command", "dbm"}) {
        if (!body[key]) continue;
        // The null test must come first, because comparing a std::string with a null pointer is
        // undefined.
        if (found->value_key == nullptr || std::string(key) != found->value_key)
          fail(body[key], in_quotes(key) + " is not a field of the " + name);
        // The value is stored as decimal text under the report's parameter name. A command given
        // as a word is stored as its code, so the word and the code make the same expectation.
        // Without a value the query stays empty and asks for no parameter.
        step.query[std::string(found->query)] = found->value_key == std::string("command")
                                                    ? std::to_string(command_code_of(body[key], "command"))
                                                    : std::to_string(integer(body[key], "dbm", -128, 0));
      }
    } else {
      if (body["command"] || body["dbm"]) fail(body, "command and dbm go with a request by name");
      step.path = scalar(required(node, body["path"], "path", "expect_request"), "path");
      // The test for an empty path comes first and guards the look at its first character.
      if (step.path.empty() || step.path[0] != '/') fail(body["path"], "a path begins with '/'");
      if (const auto q = body["query"]) {
        if (!q.IsMap()) fail(q, "query is a mapping of parameters, such as {rssi: -45}");
        // Parameter values are kept as text, not as numbers, so -45 and -45.0 are different
        // expectations.
        for (const auto& p : q) step.query[p.first.Scalar()] = scalar(p.second, "query parameter");
      }
    }
    if (const auto o = body["outcome"]) {
      static const std::set<std::string> kOutcomes = {"answered", "timed-out",      "dropped",      "refused",
                                                      "not-associated", "unknown-name", "no-answer"};
      step.outcome = scalar(o, "outcome");
      if (!kOutcomes.contains(step.outcome))
        fail(o, in_quotes(step.outcome) + " is not an outcome: answered, timed-out, dropped, refused, no-answer, ...");
    }
  } else if (kind == "queue") {
    step.kind = StepKind::Queue;
    // `body` is the command itself here, not a mapping, so a step reads `queue: right` or gives
    // the code.
    step.value = command_code_of(body, "the command");
  } else if (kind == "rssi") {
    step.kind = StepKind::SetRssi;
    step.value = static_cast<int>(integer(body, "the RSSI", -120, -1));
  } else if (kind == "position") {
    step.kind = StepKind::SetPosition;
    if (!body.IsMap()) fail(body, "position takes {x: 3, y: 3, heading: 0} (metres, degrees)");
    only_keys(body, {"x", "y", "heading"}, "position");
    step.x = number(required(node, body["x"], "x", "position"), "x");
    step.y = number(required(node, body["y"], "y", "position"), "y");
    if (body["heading"]) step.heading_deg = number(body["heading"], "heading");
    // The limit applies to x and y separately and lets exactly 1000 through. The heading has no
    // limit of its own beyond being finite.
    if (std::fabs(step.x) > 1000 || std::fabs(step.y) > 1000) fail(body, "the position lies outside the world (1 km)");
  } else if (kind == "fault") {
    step.kind = StepKind::Fault;
    if (!body.IsMap()) fail(body, "fault takes {name: server-silent, on: true}");
    only_keys(body, {"name", "on"}, "fault");
    const YAML::Node name = required(node, body["name"], "name", "fault");
    step.label = scalar(name, "name");
    // Looking the name up while loading stops a misspelt fault before the run starts. Only the
    // name is kept, in `label`.
    if (!sim::wifly::parse_wifly_fault(step.label)) fail(name, in_quotes(step.label) + " is not a known fault (rover-sim --help lists them)");
    // A fault step without `on` switches the fault on.
    step.on = body["on"] ? boolean(body["on"], "on") : true;
  } else if (kind == "no_line_error") {
    step.kind = StepKind::NoLineError;
    if (!body.IsMap()) fail(body, "no_line_error takes {line: module} and the span as for: 30s");
    only_keys(body, {"line", "since"}, "no_line_error");
    step.line = line_of(required(node, body["line"], "line", "no_line_error"));
    if (const YAML::Node since = body["since"]) {
      if (scalar(since, "since") != "start")
        fail(since, "since takes start (a line error from the run's start fails the step too), not " +
                        in_quotes(scalar(since, "since")));
      step.since_start = true;
    }
  } else if (kind == "quiet") {
    step.kind = StepKind::Quiet;
    if (!body.IsMap()) fail(body, "quiet takes {line: motor} (and dir) and the span as for: 10s");
    only_keys(body, {"line", "dir"}, "quiet");
    step.line = line_of(required(node, body["line"], "line", "quiet"));
    // `quiet` watches one direction only, from the chip by default; watching both takes two steps.
    step.from_chip = from_chip_of(body["dir"]);
  } else if (kind == "stack_below") {
    step.kind = StepKind::StackBelow;
    if (!body.IsMap()) fail(body, "stack_below takes {task: Status, bytes: 600}");
    only_keys(body, {"task", "bytes"}, "stack_below");
    step.label = scalar(required(node, body["task"], "task", "stack_below"), "task");
    // An int holds the whole allowed range, 1 to 65536, so the cast loses nothing.
    step.value = static_cast<int>(integer(required(node, body["bytes"], "bytes", "stack_below"), "bytes", 1, 65536));
  } else {
    // Only mark is left at this point, because the loop admits no kind outside kKinds. A kind
    // added to that set without its own branch above would be read as a mark.
    step.kind = StepKind::Mark;
    step.label = scalar(body, "mark");
  }
  return step;
}

}  // namespace

// The words match those that line_of() accepts. Leaving out a default case lets a compiler warn
// about an enumerator without a case; the "?" is for values outside the enumeration.
const char* line_name(Line line) {
  switch (line) {
    case Line::Module: return "module";
    case Line::Motor: return "motor";
    case Line::Console: return "console";
  }
  return "?";
}

// These are the same words as the step keys in kKinds, so a new kind needs both.
const char* step_kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::Wait: return "wait";
    case StepKind::ExpectMotor: return "expect_motor";
    case StepKind::ExpectRequest: return "expect_request";
    case StepKind::Queue: return "queue";
    case StepKind::SetRssi: return "rssi";
    case StepKind::SetPosition: return "position";
    case StepKind::Fault: return "fault";
    case StepKind::NoLineError: return "no_line_error";
    case StepKind::Quiet: return "quiet";
    case StepKind::StackBelow: return "stack_below";
    case StepKind::Mark: return "mark";
  }
  return "?";
}

namespace {
// Control characters as the escapes a scenario writes them with.
std::string shown(const std::string& text) {
  // Turns a carriage return into the two characters \r and an escape byte into \x1b. The cast to
  // unsigned char matters where char is signed: without it, bytes from 0x80 up would be negative,
  // count as below 0x20 and break up UTF-8 text.
  std::string out;
  for (const char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string Step::describe() const {
  // Built for each kind, though only Wait and Quiet use it; the others either name no line or,
  // like NoLineError, cover both ways.
  const std::string where = std::string("the ") + line_name(line) + " line (port " +
                            std::to_string(static_cast<int>(line)) + ", " + (from_chip ? "from the chip" : "to the chip") + ")";
  switch (kind) {
    case StepKind::Wait:
      return (regex ? "a line matching /" + shown(text) + "/" : "\"" + shown(text) + "\"") + " on " + where;
    case StepKind::ExpectMotor: {
      // Only the fields that were given are named, so with motor 1 and speed 9 this reads "a motor
      // command to motor 1 at speed 9".
      std::string d = "a motor command";
      if (motor >= 0) d += " to motor " + std::to_string(motor);
      if (!motor_dir.empty()) d += std::string(motor_dir == "f" ? " forward" : " in reverse");
      if (speed >= 0) d += " at speed " + std::to_string(speed);
      return d;
    }
    case StepKind::ExpectRequest: {
      std::string d = "a request for " + path;
      std::string q;
      // The parameters come out in the map's sorted order, not the file's: b=2 and a=1 give
      // "?a=1&b=2". Values are not URL-encoded.
      for (const auto& [k, v] : query) q += (q.empty() ? "?" : "&") + k + "=" + v;
      d += q;
      if (!outcome.empty()) d += " (" + outcome + ")";
      return d;
    }
    case StepKind::Queue:
      // The cast back is sound for steps from read_step(), where the value came from
      // command_code_of().
      return "queue " + std::string(protocol::command_name(static_cast<protocol::CommandCode>(value))) + " (code " +
             std::to_string(value) + ")";
    case StepKind::SetRssi: return "RSSI " + std::to_string(value) + " dBm from now on";
    case StepKind::SetPosition: {
      char position[96];
      // %g prints at most 13 characters for a finite double, so three of them and the fixed text
      // fit in the 96 bytes.
      std::snprintf(position, sizeof position, "the robot at (%g, %g) heading %g deg", x, y, heading_deg);
      return position;
    }
    case StepKind::Fault: return "fault " + label + (on ? " on" : " off");
    case StepKind::NoLineError:  // both ways: the device's receiver and the chip's
      return std::string("no line error on the ") + line_name(line) + " line (port " +
             std::to_string(static_cast<int>(line)) + ", either way)" + (since_start ? " since the start" : "");
    case StepKind::Quiet: return "nothing on " + where;
    case StepKind::StackBelow: return "the stack of " + label + " below " + std::to_string(value) + " bytes";
    case StepKind::Mark: return "mark '" + label + "'";
  }
  return {};
}

// Stops at the first mistake and then returns nullopt, dropping what was read so far. On success
// `error` is left as it was.
std::optional<Scenario> load_scenario(const std::string& path, OptionCheck check_option, std::string& error) {
  Scenario s;
  s.path = path;
  // The default name is the file name without folder and last extension, "turn" for
  // "sets/turn.yaml"; a `name` in the file replaces it.
  s.name = std::filesystem::path(path).stem().string();
  const auto place = [&path](const YAML::Mark& mark) {
    if (mark.line < 0) return path;
    return path + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
  };
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    error = path + ": cannot read the scenario file";
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    error = place(e.mark) + ": " + e.msg;
    return std::nullopt;
  }
  try {
    // An empty file loads without an exception as a null node, so it is refused here.
    if (!root.IsMap()) fail(root, "a scenario is a mapping with name, options and steps");
    only_keys(root, {"name", "options", "steps"}, "a scenario");
    if (root["name"]) s.name = scalar(root["name"], "name");
    // For a file given without a folder, parent_path() is empty and relative option paths stay as
    // they are.
    if (root["options"]) read_options(root["options"], std::filesystem::path(path).parent_path(), check_option, s);
    const YAML::Node steps = root["steps"];
    if (!steps) fail(root, "the scenario has no steps");
    if (!steps.IsSequence() || steps.size() == 0) fail(steps, "steps must be a list of at least one step");
    for (const auto& node : steps) s.steps.push_back(read_step(node));
  } catch (const Mistake& m) {
    error = place(m.mark) + ": " + m.message;
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    // yaml-cpp can also throw while nodes are being read; those errors get the same form as the
    // mistakes found here.
    error = place(e.mark) + ": " + e.msg;
    return std::nullopt;
  }
  return s;
}

}  // namespace sim::scenario
