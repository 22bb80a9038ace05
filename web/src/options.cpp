// Command-line parsing with CLI11; every mistake becomes one line naming the option.
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

namespace rover::web {

namespace {
// A static folder beside the program wins over the path compiled in. With the error code, a
// missing folder reads as false instead of throwing.
std::filesystem::path default_static_dir(const std::filesystem::path& program_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(program_dir / "static", ec)) return program_dir / "static";
  return ROVER_WEB_SOURCE_STATIC_DIR;
}
}  // namespace

// The help text of --server-name reads entries 0 and 1, so this list must keep at least two names.
std::vector<std::string> default_server_names() { return {ROVER_SERVER_DNS_NAME, ROVER_TELEMETRY_DNS_NAME}; }

// CLI11 writes straight into config where an option's value needs no conversion, and into a local
// where it must be checked or translated after parsing. The first check that fails returns an
// ExitRequest with code 2, so a Config comes back only when all of them have passed.
std::variant<Config, ExitRequest> parse_options(int argc, const char* const* argv,
                                                const std::filesystem::path& program_dir) {
  Config config;
  std::string listen = "127.0.0.1:8080";
  std::string database = (program_dir / "rover-web.db").string();
  std::string static_dir;
  std::vector<std::string> server_names;
  std::vector<std::string> robot_from;
  // Read before parsing, so a --token on the command line overwrites it. That option does not
  // capture its default, which keeps a token from the environment out of the help text.
  if (const char* env = std::getenv("ROVER_WEB_TOKEN")) config.token = env;

  CLI::App app{"rover-web: the robot's web application, operator page and telemetry service", "rover-web"};
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)")->capture_default_str();
  // The pointer is kept so that --store can exclude this option. Only a --db actually given
  // conflicts with --store; its default value does not.
  auto* db_option = app.add_option("--db", database, "SQLite database file")->capture_default_str();
  app.add_option("--store", config.store_url,
                 "postgresql://USER@HOST:PORT/DATABASE (a libpq address): the store several instances share, "
                 "instead of the SQLite file of --db")
      ->type_name("URL")
      ->excludes(db_option);
  app.add_option("--token", config.token,
                 "token the API's writes need (Authorization: Bearer TOKEN); also from ROVER_WEB_TOKEN");
  app.add_option("--static", static_dir, "folder with the operator page's files");
  app.add_option("--threads", config.threads, "I/O threads serving the connections")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--max-connections", config.max_connections,
                 "open connections at most (at the cap the one that made no progress for longest is closed; the last tenth is kept for the robot's paths)")
      ->check(CLI::Range(16, 1000000))
      ->capture_default_str();
  app.add_option("--max-streams", config.max_streams,
                 "open event streams (page viewers) at most; with a token, as many again for viewers without it")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--streams-per-address", config.streams_per_address,
                 "with a token: event streams without it from one source address at most")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  // This, robot_headers and sync are held as words while parsing; IsMember limits each to two, and
  // they become booleans further down.
  std::string read_access = "open";
  app.add_option("--read-access", read_access,
                 "open: the API's reads and the event stream need no token; token: they need the token too "
                 "(Authorization: Bearer, or ?token= for the event stream); only with --token")
      ->check(CLI::IsMember({"open", "token"}))
      ->capture_default_str();
  // The option is in seconds but the config in milliseconds. Dividing by 1000.0 keeps fractions,
  // so 2500 ms would show as 2.5, and leaving the option out converts back to the same value.
  double request_timeout_s = config.request_timeout_ms / 1000.0;
  app.add_option("--request-timeout", request_timeout_s,
                 "seconds within which a whole request must have arrived, however slowly it is sent")
      ->check(CLI::Range(0.1, 300.0))
      ->capture_default_str();
  app.add_option("--connected-window", config.connected_window_s,
                 "for a robot that has not fetched a command yet: seconds since its last request within which it "
                 "counts as connected (after a fetch, its own cadence decides)")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  // The defaults stay outside server_names, which remains empty until the option is given; that is
  // how the code below tells "not given" from a list of names.
  const std::vector<std::string> defaults = default_server_names();
  app.add_option("--server-name", server_names,
                 "a name the Host header of a request may carry besides IP addresses and localhost (repeatable; "
                 "default: " + defaults[0] + " and " + defaults[1] + ", the names the firmware is built with)")
      ->type_name("NAME");
  // Collected as text and parsed after the command line, so that a bad range can be quoted in the
  // message. The trusted proxies work the same way.
  app.add_option("--robot-from", robot_from,
                 "only addresses in this range (CIDR, for example 192.168.4.0/24; repeatable) may use the "
                 "robot's paths; default: any address that reaches the server")
      ->type_name("CIDR");
  std::vector<std::string> trusted_proxies;
  app.add_option("--trusted-proxy", trusted_proxies,
                 "a load balancer or proxy (CIDR; repeatable) whose word on the client's address is taken: the "
                 "PROXY protocol (v1, v2) before a connection's first request, else X-Forwarded-For's last address")
      ->type_name("CIDR");
  std::string robot_headers = "host";
  app.add_option("--robot-headers", robot_headers,
                 "host: the robot's paths refuse a request with a header every browser sends (User-Agent, Accept, "
                 "Accept-Encoding, Accept-Language, Connection: keep-alive), since the module sends at most Host; "
                 "any: for a module configured to send more (Origin, Referer, Cookie and another site's "
                 "Sec-Fetch-Site are refused either way)")
      ->check(CLI::IsMember({"host", "any"}))
      ->capture_default_str();
  app.add_option("--keep-reports-days", config.keep_reports_days,
                 "reports older than this many days are deleted (0: kept for ever); the newest of each kind per "
                 "robot always stays")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  app.add_option("--keep-reports-per-robot", config.keep_reports_per_robot,
                 "at most this many reports per robot, the newest (0: no limit)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1'000'000'000}))
      ->capture_default_str();
  std::string sync = "full";
  app.add_option("--sync", sync,
                 "full: an answer waits until its commit is flushed to the disk and survives a power cut; "
                 "process: it survives a crash of rover-web (kill -9) but not of the machine, with no flush to wait for")
      ->check(CLI::IsMember({"full", "process"}))
      ->capture_default_str();
  app.add_flag("--fleet", config.fleet,
               "drive several robots, told apart by their source address, each with its own queue and reports");
  // The bounds are doubles, so fractions of a second are accepted; the upper one is 365 days, or
  // 31536000 seconds.
  app.add_option("--retire-after", config.retire_after_s,
                 "with --fleet: seconds after which a robot not heard from, with nothing queued, leaves the list "
                 "(its history stays)")
      ->check(CLI::Range(1.0, 365.0 * 24 * 3600))
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return ExitRequest{0, app.help()};
  } catch (const CLI::ParseError& error) {
    return ExitRequest{2, std::string{"rover-web: "} + error.what() + " (see --help)"};
  }

  // Adding 0.5 rounds to the nearest millisecond where the cast alone would cut off: 2.3456 s
  // gives 2346, not 2345. The range check above keeps the result between 100 and 300000, so it is
  // never zero and fits an int.
  config.request_timeout_ms = static_cast<int>(request_timeout_s * 1000.0 + 0.5);
  auto address = parse_listen_address(listen);
  if (!address) return ExitRequest{2, "rover-web: --listen wants HOST:PORT, got '" + listen + "'"};
  config.listen = *address;
  // Runs after parsing because it needs the final host and the token from either source. A host
  // name other than localhost counts as not loopback here, even if it resolves to this machine.
  if (!is_loopback_host(config.listen.host) && config.token.empty()) {
    return ExitRequest{2, "rover-web: refusing to listen on " + config.listen.host +
                              ", which is not a loopback address, without a token (give --token or ROVER_WEB_TOKEN)"};
  }
  for (const std::string& name : server_names) {
    // Only the shape is checked, not whether the name resolves. A colon, slash or bracket means
    // that a port, a URL or an IPv6 address was given, so robot:80 is refused.
    if (name.empty() || name.find_first_of(" :/[]\t") != std::string::npos) {
      return ExitRequest{2, "rover-web: --server-name wants a host name, got '" + name + "'"};
    }
  }
  // Names given on the command line replace both defaults instead of adding to them; whoever wants
  // to keep a default must repeat it.
  config.server_names = server_names.empty() ? defaults : server_names;
  // With only two words possible, one comparison settles each option, and the other word is the
  // false case. A third word added to a check above would silently count as false here.
  config.flush_each_commit = sync == "full";
  config.robot_headers_any = robot_headers == "any";
  config.reads_need_token = read_access == "token";
  // Needed besides the check on the listening address, which lets a loopback host pass without a
  // token. With no token set, there would be none for a reader to present.
  if (config.reads_need_token && config.token.empty()) {
    return ExitRequest{2, "rover-web: --read-access token needs a token (give --token or ROVER_WEB_TOKEN)"};
  }
  for (const std::string& text : robot_from) {
    // The ranges keep the order given, and the first one that does not parse ends the start. With
    // no --robot-from the list stays empty, which main tests for its notice.
    auto range = AddressRange::parse(text);
    if (!range) {
      return ExitRequest{2, "rover-web: --robot-from wants an address range such as 192.168.4.0/24, got '" + text +
                                "'"};
    }
    config.robot_from.push_back(*range);
  }
  for (const std::string& text : trusted_proxies) {
    auto range = AddressRange::parse(text);
    if (!range) {
      return ExitRequest{2, "rover-web: --trusted-proxy wants an address range such as 10.0.0.5/32, got '" + text +
                                "'"};
    }
    config.trusted_proxies.push_back(*range);
  }
  // Filled in even when --store is given, so a set path does not mean that SQLite was asked for;
  // store_url tells the two apart.
  config.database = database;
  // An empty address means the option was not given and skips the check. Only the scheme is looked
  // at, in both spellings libpq accepts. Unlike the other messages, this one does not repeat the
  // value, which can contain a password.
  if (!config.store_url.empty() && !config.store_url.starts_with("postgresql://") &&
      !config.store_url.starts_with("postgres://")) {
    return ExitRequest{2, "rover-web: --store wants a PostgreSQL address (postgresql://USER@HOST:PORT/DATABASE)"};
  }
  // The existence check below covers the default as well, so a missing compiled-in folder is also
  // reported under --static, with its path.
  config.static_dir = static_dir.empty() ? default_static_dir(program_dir) : std::filesystem::path{static_dir};
  std::error_code ec;
  if (!std::filesystem::is_directory(config.static_dir, ec)) {
    return ExitRequest{2, "rover-web: --static folder '" + config.static_dir.string() + "' does not exist"};
  }
  return config;
}

}  // namespace rover::web
