/*
 * Turns rover-sim's command line into a RoverSimSettings. parse_command_line() builds the parser,
 * lets declare_options() register the options on it, and turns whatever the parse throws into an
 * exit status. Options whose text needs checking here have a callback that throws
 * CLI::ValidationError for text it refuses; the trace paths and the seed are bound straight to
 * their fields. The callbacks hold `settings` by reference, so it must outlive the parser.
 */
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

#include "CLI/CLI.hpp"
#include "settings.h"
#include "wifly_options.h"
#include "sim/motor_board.h"
#include "sim/world_file.h"

namespace rover_sim {

// Reads the leading digits as the count and takes everything after them as the unit, which must
// match exactly: "10m" gives 10 and "m", while "10 m" and "10min" leave a unit that matches
// nothing. Text that does not begin with a digit, "-5s" included, is refused, because the count is
// unsigned.
std::optional<sim::Nanos> parse_duration(const std::string& text) {
  std::uint64_t count = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [rest, ec] = std::from_chars(first, last, count);
  if (ec != std::errc{} || rest == first) return std::nullopt;
  const std::string unit(rest, last);
  std::uint64_t scale = 0;
  if (unit == "ns") scale = 1;
  else if (unit == "us") scale = 1'000;
  else if (unit == "ms") scale = 1'000'000;
  else if (unit == "s") scale = 1'000'000'000;
  else if (unit == "m") scale = 60'000'000'000;
  else if (unit == "h") scale = 3'600'000'000'000;
  else return std::nullopt;
  // The limit is tested by division because the product itself would wrap round unnoticed. For
  // hours the quotient is 5124095, so 5124095h is taken and 5124096h refused. `scale` is at least
  // 1 here, since an unknown unit has already returned.
  if (count == 0 || count > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
  return count * scale;
}

void declare_options(CLI::App& app, RoverSimSettings& settings) {
  app.add_option_function<std::string>(
         "--duration",
         [&settings](const std::string& text) {
           const auto d = parse_duration(text);
           if (!d) throw CLI::ValidationError("--duration", "'" + text + "' is not a time such as 90s, 10m or 24h");
           settings.duration = d;
         },
         "Virtual time to run, then exit 0 (for example 90s, 10m, 24h); default: run until stopped")
      ->type_name("TIME");
  app.add_option_function<std::string>(
         "--speed",
         [&settings](const std::string& text) {
           // Zero is the stored form of "max", so a typed 0 is refused below rather than quietly
           // taking on that meaning.
           if (text == "max") {
             settings.speed = 0;
             return;
           }
           double factor = 0;
           const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), factor);
           // from_chars stops at the first character it cannot use, so comparing `rest` with the
           // end refuses "10x". It also reads "inf" and "nan" as numbers; isfinite() has to catch
           // NaN, which would pass the `factor <= 0` test.
           if (ec != std::errc{} || rest != text.data() + text.size() || !std::isfinite(factor) || factor <= 0)
             throw CLI::ValidationError("--speed", "'" + text + "' is not a positive factor or 'max'");
           settings.speed = factor;
         },
         "Pacing: 1 is real time (default), 10 ten times faster, max as fast as possible")
      ->type_name("FACTOR|max");
  app.add_option("--trace", settings.trace_path, "Write the trace as JSON Lines to FILE")->type_name("FILE");
  app.add_option("--vcd", settings.vcd_path, "Write serial lines, GPIO, task states and exceptions as VCD to FILE")
      ->type_name("FILE");
  app.add_option("--perfetto", settings.perfetto_path, "Write tasks, interrupts and events as a Perfetto/Chrome trace to FILE")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--ui",
         [&settings](const std::string& text) {
           const auto colon = text.rfind(':');
           int port = -1;
           if (colon != std::string::npos && colon > 0) {
             const char* first = text.data() + colon + 1;
             const auto [rest, ec] = std::from_chars(first, text.data() + text.size(), port);
             // For "8090x" from_chars has already stored 8090 in `port`, so trailing text has to
             // set it back to -1. A missing colon or an empty host leaves the initial -1, and one
             // range test then refuses all these cases.
             if (ec != std::errc{} || rest != text.data() + text.size() || first == rest) port = -1;
           }
           // Comes before the host is cut out, so that `colon` is a real position in substr().
           // Port 0 passes.
           if (port < 0 || port > 65535) throw CLI::ValidationError("--ui", "'" + text + "' is not HOST:PORT");
           const std::string host = text.substr(0, colon);
           // The page has no login: it is for this machine only.
           if (host != "localhost" && host.rfind("127.", 0) != 0)
             throw CLI::ValidationError("--ui", "the live page is served on loopback only (127.0.0.1 or localhost), not '" +
                                                    host + "'");
           settings.ui_host = host;
           settings.ui_port = port;
         },
         "Serve the live page (room, robot, coverage, console, serial lines) on HOST:PORT, e.g. 127.0.0.1:8090")
      ->type_name("HOST:PORT");
  app.add_option("--seed", settings.seed, "Seed of the simulation's random generator (default 1)")->type_name("N");
  app.add_option_function<std::string>(
         "--world",
         [&settings](const std::string& path) {
           std::string error;
           if (!sim::load_room(path, settings.room, &error))
             throw CLI::ValidationError("--world", "world file '" + path + "': " + error);
         },
         "Room, access points and robot start as JSON (docs/WORLD.md); default: the built-in room")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--motor-reply",
         [&settings](const std::string& text) {
           std::string error;
           const auto reply = sim::decode_reply_text(text, &error);
           if (!reply) throw CLI::ValidationError("--motor-reply", "'" + text + "': " + error);
           settings.motor_reply = *reply;
         },
         "The motor board answers every command with TEXT (\\r, \\n, \\t, \\\\, \\xHH); default: silent")
      ->type_name("TEXT");
  declare_wifly_options(app, settings);
  app.add_option_function<std::string>(
         "--firmware",
         [&settings](const std::string& name) {
           if (name != "rover" && name != "telemetry-probe")
             throw CLI::ValidationError("--firmware", "'" + name + "' is not a firmware: rover or telemetry-probe");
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
}

int parse_command_line(int argc, char** argv, RoverSimSettings& settings) {
  CLI::App app{"rover-sim: runs the rover firmware on a simulated LPC1768 in virtual time", "rover-sim"};
  declare_options(app, settings);
  try {
    // The option callbacks run inside this call, and CLI::ValidationError derives from
    // CLI::ParseError, so their refusals land in the catch below. Fields stored before the throw
    // keep their new values: `settings` may be half filled when a status is returned.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help by throwing as well, with exit code 0; app.exit() prints the help text
    // and returns that 0. Real errors skip app.exit() and end in status 2, whatever code CLI11
    // gives them.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "rover-sim: %s (see --help)\n", e.what());
    return 2;
  }
  return -1;
}

}  // namespace rover_sim
