/*
 * Turns rover-sim's command line into a RoverSimSettings and words its errors. declare_options
 * registers the options, whose callbacks check a value and store it, or throw a
 * CLI::ValidationError; rules that span several options run in a final callback once the rest is
 * parsed. parse_command_line does this for the real command line, and check_option_words does the
 * same against throwaway settings to test a list of words. Both pass failures through
 * parse_error_message, which rewrites some of CLI11's own texts.
 */
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

#include "CLI/CLI.hpp"
#include "sim/run/settings.h"
#include "sim/run/wifly_options.h"
#include "sim/motor_board/motor_board.h"
#include "sim/world/world_file.h"

namespace rover_sim {
namespace {

// A pacing so slow that the run, or a virtual second when it has no end, would take more
// wall time than this is refused.
constexpr double kLongestWallSeconds = 24 * 3600.0;

// 'text' in single quotes, as every message of rover-sim quotes what the user gave.
std::string quoted(const std::string& text) {
  std::string out = "'";
  out.append(text).push_back('\'');
  return out;
}

// A file option: the value is a path that may not be empty.
void add_file_option(CLI::App& app, const std::string& name, std::string& target, const std::string& help) {
  // The target is captured by reference and must outlive the parse. The name is captured by value,
  // because callers pass a literal whose temporary string is gone when the callback runs.
  app.add_option_function<std::string>(
         name,
         [&target, name](const std::string& path) {
           if (path.empty()) throw CLI::ValidationError(name, "the file name is empty");
           target = path;
         },
         help)
      ->type_name("FILE");
}

}  // namespace

// Works in integers throughout, so nothing is rounded: "1.5s" gives whole 1, fraction 5 and
// fraction_scale 10, then 1 * 10^9 + 5 * 10^9 / 10 = 1500000000 ns. Whatever does not give a
// positive, exact and representable number of nanoseconds returns nullopt.
std::optional<sim::Nanos> parse_duration(const std::string& text) {
  // digits, an optional fraction, a unit; nothing else (no sign, exponent or blank).
  const char* const first = text.data();
  const char* const last = text.data() + text.size();
  std::uint64_t whole = 0;
  const auto [after_whole, ec] = std::from_chars(first, last, whole);
  // from_chars takes no sign or leading blank for an unsigned number and reports overflow through
  // ec. Text without a digit before the point, such as ".5s", fails here too.
  if (ec != std::errc{} || after_whole == first) return std::nullopt;
  const char* p = after_whole;
  std::uint64_t fraction = 0;
  std::uint64_t fraction_scale = 1;
  if (p != last && *p == '.') {
    ++p;
    const char* digits = p;
    // Collects the fraction as a whole number with its power of ten: ".25" leaves fraction 25 and
    // fraction_scale 100.
    for (; p != last && *p >= '0' && *p <= '9'; ++p) {
      // Beyond 18 digits only zeros are allowed: no unit is finer than a nanosecond anyway.
      if (fraction_scale < 1'000'000'000'000'000'000ull) {
        fraction = fraction * 10 + static_cast<std::uint64_t>(*p - '0');
        fraction_scale *= 10;
      } else if (*p != '0') {
        return std::nullopt;
      }
    }
    // A point needs at least one digit after it, so "1.s" is refused.
    if (p == digits) return std::nullopt;
  }
  // The unit is all that remains, so a blank or trailing letters, as in "1.5 s" or "10mins", match
  // no unit.
  const std::string unit(p, last);
  std::uint64_t scale = 0;
  if (unit == "ns") scale = 1;
  else if (unit == "us") scale = 1'000;
  else if (unit == "ms") scale = 1'000'000;
  else if (unit == "s") scale = 1'000'000'000;
  else if (unit == "m") scale = 60'000'000'000;
  else if (unit == "h") scale = 3'600'000'000'000;
  else return std::nullopt;
  using Wide = unsigned __int128;
  // With 18 digits of hours the product approaches 3.6 * 10^30, far above 64 bits but within 128.
  const Wide fraction_ns = Wide{fraction} * scale;
  // The remainder shows whether the fraction is a whole number of nanoseconds: "1.5us" gives 5000
  // % 10 = 0 and passes, "0.5ns" gives 5 % 10 = 5 and is refused.
  if (fraction_ns % fraction_scale != 0) return std::nullopt;  // finer than a nanosecond
  const Wide total = Wide{whole} * scale + fraction_ns / fraction_scale;
  // A zero duration is refused, and the limit is tested while the total is still 128 bits wide, so
  // the cast below cannot cut anything off.
  if (total == 0 || total > std::numeric_limits<sim::Nanos>::max()) return std::nullopt;
  return static_cast<sim::Nanos>(total);
}

// The number must take up the whole text: "", "-1" and "12x" return nullopt, as does a value above
// kMaxSeed.
std::optional<std::uint64_t> parse_seed(const std::string& text) {
  std::uint64_t seed = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (ec != std::errc{} || rest == text.data() || rest != text.data() + text.size() || seed > kMaxSeed)
    return std::nullopt;
  return seed;
}

// Returns an empty string when the pace is acceptable, else the text for --speed. It needs the
// final duration and speed, so it runs after the whole command line has been read.
std::string check_pacing(const RoverSimSettings& settings) {
  // Speed 0 stands for "max", which has no pace to check; leaving here also avoids dividing by
  // zero below.
  if (settings.speed == 0) return {};
  // Without a duration, one virtual second is measured instead. A run of 24h at 0.5 needs 86400 /
  // 0.5 = 172800 s, or 48 h, and is refused with 1 as the least factor.
  const double span_seconds = settings.duration ? static_cast<double>(*settings.duration) / 1e9 : 1.0;
  const double wall_seconds = span_seconds / settings.speed;
  if (wall_seconds <= kLongestWallSeconds) return {};
  char text[200];
  if (settings.duration) {
    std::snprintf(text, sizeof text,
                  "a factor of %g would make the run take %.1f h of wall time, more than a day; give at least %.3g",
                  settings.speed, wall_seconds / 3600, span_seconds / kLongestWallSeconds);
  } else {
    // The least factor here is 1 / 86400, printed as 1.16e-05.
    std::snprintf(text, sizeof text,
                  "a factor of %g would take more than a day of wall time per virtual second; give at least %.3g",
                  settings.speed, 1.0 / kLongestWallSeconds);
  }
  return text;
}

// Recognises errors by CLI11's exit code and by words in its message, so it depends on that
// library's wording. A text that fits no pattern is returned unchanged.
std::string parse_error_message(const CLI::ParseError& e) {
  // CLI11's own errors in rover-sim's wording; option callbacks already speak it.
  const int code = e.get_exit_code();
  const std::string what = e.what();
  if (code == static_cast<int>(CLI::ExitCodes::ExtrasError)) {
    // Splits at the first colon and skips the colon and the blank: "The following argument was not
    // expected: --foo" leaves "--foo". Without a colon head is the whole text, rest is empty and
    // the original message is kept.
    const std::string head = what.substr(0, what.find(':'));
    const std::string rest = what.size() > head.size() + 2 ? what.substr(head.size() + 2) : std::string();
    return rest.empty() ? what : quoted(rest) + " is not an option or value of rover-sim";
  }
  if (code == static_cast<int>(CLI::ExitCodes::ArgumentMismatch)) {
    const auto colon = what.find(':');
    // A text shaped like "--seed: 1 required N missing" becomes "--seed: a value is missing".
    if (what.find("required") != std::string::npos && what.find("missing") != std::string::npos && colon != std::string::npos)
      return what.substr(0, colon) + ": a value is missing";
    // Too many values for an option is reported as a repeat: the option's name is cut out from its
    // "--" up to the next blank or colon.
    for (const char* word : {"At Most", "at most", "exactly"}) {
      if (what.find(word) != std::string::npos) {
        const auto dash = what.find("--");
        if (dash != std::string::npos) {
          const auto end = what.find_first_of(" :", dash);
          return what.substr(dash, end - dash) + ": given more than once";
        }
      }
    }
  }
  return what;
}

// The callbacks keep references to settings, so it must outlive the parse. They store values as
// the parse goes on, so after an error settings may be partly filled.
void declare_options(CLI::App& app, RoverSimSettings& settings) {
  app.add_option_function<std::string>(
         "--duration",
         [&settings](const std::string& text) {
           const auto d = parse_duration(text);
           if (!d)
             throw CLI::ValidationError("--duration", quoted(text) + " is not a time such as 90s, 1.5s, 10m or 24h");
           settings.duration = d;
         },
         "Virtual time to run, then exit 0 (for example 90s, 1.5s, 10m, 24h; units ns, us, ms, s, m, h); default: "
         "run until stopped")
      ->type_name("TIME");
  app.add_option_function<std::string>(
         "--speed",
         [&settings](const std::string& text) {
           // Recorded apart from the factor, so that an explicit "--speed 1" can be told from the
           // default.
           settings.speed_given = true;
           // "max" is stored as 0. A typed 0 is refused below, so the two cannot be confused.
           if (text == "max") {
             settings.speed = 0;
             return;
           }
           double factor = 0;
           const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), factor);
           // from_chars also reads "inf" and "nan" as numbers, hence the test for a finite value.
           // The test on rest refuses trailing text such as "10x".
           if (ec != std::errc{} || rest != text.data() + text.size() || !std::isfinite(factor) || factor <= 0)
             throw CLI::ValidationError("--speed", quoted(text) + " is not a positive factor or 'max'");
           settings.speed = factor;
         },
         "Pacing: 1 is real time (default), 10 ten times faster, max as fast as possible; a factor so small that "
         "the run would take more than a day of wall time is refused")
      ->type_name("FACTOR|max");
  add_file_option(app, "--trace", settings.trace_path, "Write the trace as JSON Lines to FILE");
  add_file_option(app, "--vcd", settings.vcd_path, "Write serial lines, GPIO, task states and exceptions as VCD to FILE");
  add_file_option(app, "--perfetto", settings.perfetto_path,
                  "Write tasks, interrupts and events as a Perfetto/Chrome trace to FILE");
  app.add_option("--replay-controls", settings.replay_controls_path,
                 "Apply the bench's controls recorded in a JSON Lines trace (the live page's faults, RSSI, "
                 "positions) at their virtual times: with the same options and seed, the same run")
      ->type_name("TRACE");
  app.add_option_function<std::string>(
         "--ui",
         [&settings](const std::string& text) {
           // The last colon separates the port, and it may not come first, so ":8090" is refused.
           // Port stays or becomes -1 for each kind of mistake, which leaves one test to report
           // them all.
           const auto colon = text.rfind(':');
           int port = -1;
           if (colon != std::string::npos && colon > 0) {
             const char* first = text.data() + colon + 1;
             const auto [rest, ec] = std::from_chars(first, text.data() + text.size(), port);
             if (ec != std::errc{} || rest != text.data() + text.size() || first == rest) port = -1;
           }
           if (port < 0 || port > 65535) throw CLI::ValidationError("--ui", quoted(text) + " is not HOST:PORT");
           // A port in range means that a colon was found, so this cuts off exactly the host.
           const std::string host = text.substr(0, colon);
           // The page has no login: it is for this machine only.
           if (host != "localhost" && host.rfind("127.", 0) != 0)
             throw CLI::ValidationError("--ui", "the live page is served on loopback only (127.0.0.1 or localhost), not " +
                                                    quoted(host));
           settings.ui_host = host;
           settings.ui_port = port;
         },
         "Serve the live page (room, robot, coverage, console, serial lines) on HOST:PORT, e.g. 127.0.0.1:8090")
      ->type_name("HOST:PORT");
  app.add_option_function<std::string>(
         "--seed",
         [&settings](const std::string& text) {
           const auto seed = parse_seed(text);
           if (!seed)
             throw CLI::ValidationError("--seed", quoted(text) + " is not a seed: a whole number from 0 to " +
                                                      std::to_string(kMaxSeed));
           settings.seed = *seed;
         },
         "Seed of the simulation's random generator, 0 to 2^53-1 (default 1)")
      ->type_name("N");
  app.add_option_function<std::string>(
         "--world",
         [&settings](const std::string& path) {
           if (path.empty()) throw CLI::ValidationError("--world", "the file name is empty");
           std::string error;
           // The file is read during the parse, so a mistake in it is reported like any other bad
           // option value.
           if (!sim::load_room(path, settings.room, &error))
             throw CLI::ValidationError("--world", "world file " + quoted(path) + ": " + error);
         },
         "Room, access points and robot start as JSON (docs/WORLD.md); default: the built-in room")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--motor-reply",
         [&settings](const std::string& text) {
           std::string error;
           const auto reply = sim::decode_reply_text(text, &error);
           if (!reply) throw CLI::ValidationError("--motor-reply", quoted(text) + ": " + error);
           settings.motor_reply = *reply;
         },
         "The motor board answers every command with TEXT (\\r, \\n, \\t, \\\\, \\xHH); default: silent")
      ->type_name("TEXT");
  app.add_option_function<double>(
         "--line-clock-error",
         [&settings](double percent) {
           // Written as a negated range test so that NaN is refused too: it compares false with
           // both bounds.
           if (!(percent >= -sim::WorldBounds::kMaxClockErrorPercent && percent <= sim::WorldBounds::kMaxClockErrorPercent))
             throw CLI::ValidationError("--line-clock-error", "must lie between -10 and 10 percent");
           settings.line_clock_error = percent;
         },
         "Every device on the serial lines (module, motor board, console) runs its UART this many percent off "
         "its nominal rate, both ways (default: the world file's per-device figure, else 0); traced as line_clock")
      ->type_name("PERCENT")
      ->allow_extra_args(false);
  declare_wifly_options(app, settings);
  app.add_option_function<std::string>(
         "--firmware",
         [&settings](const std::string& name) {
           // With --image only "rover" is accepted; ImageRun::load checks that.
           if (name != "rover" && name != "telemetry-probe")
             throw CLI::ValidationError("--firmware", quoted(name) + " is not a firmware: rover or telemetry-probe");
           settings.firmware = name;
         },
         "Firmware to run: rover (the robot, default) or telemetry-probe")
      ->type_name("NAME");
  app.add_option_function<std::string>(
         "--telemetry-server",
         [&settings](const std::string& text) {
           std::string error;
           const auto endpoint = sim::wifly::parse_loopback_endpoint(text, &error);
           if (!endpoint) throw CLI::ValidationError("--telemetry-server", error);
           settings.telemetry_server = *endpoint;
         },
         "Where the module's HTTP client reaches the telemetry service, on loopback (default 127.0.0.1:8081)")
      ->type_name("HOST:PORT");
  declare_image_options(app, settings);
  // Must follow the declaration of --duration, which this call looks up by name.
  declare_scenario_options(app, settings);
  // Checks that need more than one option, once all are in.
  app.final_callback([&settings] {
    if (const std::string why = check_pacing(settings); !why.empty()) throw CLI::ValidationError("--speed", why);
    if (const std::string why = check_image_options(settings); !why.empty()) throw CLI::ValidationError(why);
  });
}

// Returns an empty string when rover-sim would accept the words, else the reason. The callbacks
// run for real on the scratch settings, so a --world among the words does read its file.
std::string check_option_words(const std::vector<std::string>& words) {
  RoverSimSettings scratch;
  CLI::App app{"rover-sim", "rover-sim"};
  declare_options(app, scratch);
  std::vector<std::string> args = {"rover-sim"};
  args.insert(args.end(), words.begin(), words.end());
  // The pointers lead into the strings of args, so args must be complete before this and stay
  // unchanged until the parse is over.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Exit code 0 marks a request such as --help, which CLI11 also throws. It is no mistake on a
    // command line, but it has no meaning in a scenario.
    if (e.get_exit_code() == 0) return words.front() + " is not an option of a scenario";
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError))
      return quoted(words.front()) + " is not an option of rover-sim";
    return parse_error_message(e);
  }
  return {};
}

// Returns -1 when the run should go on, otherwise the exit status for the process: 0 after help, 2
// after a mistake.
int parse_command_line(int argc, char** argv, RoverSimSettings& settings) {
  CLI::App app{"rover-sim: runs the rover firmware on a simulated LPC1768 in virtual time", "rover-sim"};
  declare_options(app, settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help text and returns its code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "rover-sim: %s (see --help)\n", parse_error_message(e).c_str());
    return 2;
  }
  return -1;
}

}  // namespace rover_sim
