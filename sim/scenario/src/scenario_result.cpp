/*
 * Turns scenario results into text for other programs, and back. to_json() and from_json() share
 * one set of keys, so a result can pass between processes through a file; a key renamed in one has
 * to be renamed in the other, or reading gives nothing. to_junit() folds a whole list of results
 * into a single XML report. No state is kept between calls, and strings from the results go out
 * through dump() or xml(), because notes and reports may hold bytes that the target format does
 * not accept.
 */
#include "sim/scenario/scenario_result.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace sim::scenario {
namespace {

// Text for an XML attribute or element: the five special characters escaped, and
// characters XML 1.0 cannot carry replaced.
std::string xml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Bytes of 0x80 and up pass unchanged, so UTF-8 text survives, while a carriage return
        // becomes a question mark. Without the unsigned cast, a signed char would make those high
        // bytes negative and they would be replaced too.
        if (u < 0x20 && c != '\n' && c != '\t') out += "?";
        else out += c;
    }
  }
  return out;
}

// Rounded to milliseconds: 1234567890 ns gives "1.235".
std::string seconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e9);
  return text;
}

// The replace handler swaps invalid UTF-8 for U+FFFD. The default handler throws instead, so one
// stray byte in a note would cost the whole result.
nlohmann::json::string_t dump(const nlohmann::json& j) {
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_json(const ScenarioResult& r) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& s : r.steps) {
    steps.push_back({{"index", s.index}, {"line", s.line}, {"kind", s.kind}, {"name", s.name},
                     {"description", s.description}, {"status", s.status}, {"began_ns", s.began_ns},
                     {"ended_ns", s.ended_ns}, {"note", s.note}});
  }
  return dump({{"file", r.file}, {"name", r.name}, {"passed", r.passed}, {"virtual_ns", r.virtual_ns},
               {"steps", steps}, {"failure", r.failure}, {"error", r.error}}) + "\n";
}

std::optional<ScenarioResult> from_json(const std::string& text) {
  // Exceptions are off here, so text that is not JSON, an empty string included, comes back
  // discarded. A missing key or a wrong type throws from at() or get() below, and both ways end in
  // nullopt: the caller gets a complete result or none.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    ScenarioResult r;
    r.file = j.at("file").get<std::string>();
    r.name = j.at("name").get<std::string>();
    r.passed = j.at("passed").get<bool>();
    r.virtual_ns = j.at("virtual_ns").get<std::uint64_t>();
    r.failure = j.at("failure").get<std::string>();
    r.error = j.at("error").get<std::string>();
    for (const auto& s : j.at("steps")) {
      StepResult step;
      step.index = s.at("index").get<int>();
      step.line = s.at("line").get<int>();
      step.kind = s.at("kind").get<std::string>();
      step.name = s.at("name").get<std::string>();
      step.description = s.at("description").get<std::string>();
      step.status = s.at("status").get<std::string>();
      step.began_ns = s.at("began_ns").get<std::uint64_t>();
      step.ended_ns = s.at("ended_ns").get<std::uint64_t>();
      step.note = s.at("note").get<std::string>();
      r.steps.push_back(std::move(step));
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string to_junit(const std::vector<ScenarioResult>& results) {
  int failures = 0;
  int errors = 0;
  std::uint64_t total = 0;
  for (const auto& r : results) {
    // An error outranks a failure, so a result adds to one count at most. The same order of tests
    // picks the element written for it below.
    if (!r.error.empty()) ++errors;
    else if (!r.passed) ++failures;
    total += r.virtual_ns;
  }
  // Times are virtual seconds: the same on every machine and every run.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"rover-sim scenarios\" tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" time=\"" + seconds(total) + "\">\n";
  out += "  <testsuite name=\"scenarios\" tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" time=\"" + seconds(total) + "\">\n";
  for (const auto& r : results) {
    out += "    <testcase classname=\"" + xml(r.file) + "\" name=\"" + xml(r.name) + "\" time=\"" +
           seconds(r.virtual_ns) + "\">\n";
    out += "      <properties>\n";
    for (const auto& s : r.steps) {
      std::string value = s.status + ": " + s.description;
      if (s.status != "not reached") value += " (" + seconds(s.began_ns) + " s to " + seconds(s.ended_ns) + " s)";
      if (!s.note.empty()) value += ": " + s.note;
      out += "        <property name=\"step " + std::to_string(s.index) + " (line " + std::to_string(s.line) + ", " +
             xml(s.kind) + (s.name.empty() ? "" : ", " + xml(s.name)) + ")\" value=\"" + xml(value) + "\"/>\n";
    }
    out += "      </properties>\n";
    if (!r.error.empty()) {
      // The message attribute takes the first line only; with no newline, find() gives npos and
      // substr() keeps the whole text.
      out += "      <error message=\"" + xml(r.error.substr(0, r.error.find('\n'))) + "\">" + xml(r.error) + "</error>\n";
    } else if (!r.passed) {
      out += "      <failure message=\"" + xml(r.failure.substr(0, r.failure.find('\n'))) + "\">" + xml(r.failure) +
             "</failure>\n";
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace sim::scenario
