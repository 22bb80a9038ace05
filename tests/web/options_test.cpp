// The command line: defaults, the token rule for non-loopback addresses, and one-line
// errors with exit code 2, checked on the options parser and on the real program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "http_probe.h"
#include "options.h"

namespace rover::web {
namespace {

// The list holds only the options, and the program name goes in front as argv[0]. The third
// argument is the folder the default database path is built from, so no result depends on where
// the test program lies. The answer is either a Config or an ExitRequest.
std::variant<Config, ExitRequest> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "rover-web");
  // Unlike main's argv, this array has no null pointer after its last entry, so the count is its
  // only bound.
  return parse_options(static_cast<int>(args.size()), args.data(), "/opt/rover/bin");
}

TEST(Options, DefaultsListenOnLoopbackWithDatabaseBesideTheProgram) {
  auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<Config>(parsed));
  const auto& config = std::get<Config>(parsed);
  EXPECT_EQ(config.listen.host, "127.0.0.1");
  EXPECT_EQ(config.listen.port, 8080);
  EXPECT_EQ(config.database, std::filesystem::path{"/opt/rover/bin/rover-web.db"});
  EXPECT_TRUE(config.token.empty());
}

TEST(Options, RobotPathsFleetAndSyncOptions) {
  // There is no check before std::get here: a refused command line throws std::bad_variant_access,
  // which also fails the test.
  auto defaults = std::get<Config>(parse({}));
  EXPECT_EQ(defaults.server_names, default_server_names());
  EXPECT_TRUE(defaults.robot_from.empty());
  EXPECT_FALSE(defaults.fleet);
  EXPECT_TRUE(defaults.flush_each_commit);
  auto given = std::get<Config>(parse({"--server-name", "rover.lan", "--server-name", "Rover.Example.", "--robot-from",
                                       "192.168.4.0/24", "--robot-from", "fd00::/8", "--fleet", "--sync", "process"}));
  // Names given on the command line replace the default ones and add up when the option is
  // repeated. They are kept as typed, with their capitals and the final dot.
  EXPECT_EQ(given.server_names, (std::vector<std::string>{"rover.lan", "Rover.Example."}));
  ASSERT_EQ(given.robot_from.size(), 2u);
  EXPECT_TRUE(given.robot_from[0].contains(std::string_view{"192.168.4.9"}));
  EXPECT_TRUE(given.robot_from[1].contains(std::string_view{"fd00::7"}));
  EXPECT_TRUE(given.fleet);
  EXPECT_FALSE(given.flush_each_commit);
}

TEST(Options, NonLoopbackAddressNeedsAToken) {
  auto refused = parse({"--listen", "0.0.0.0:8080"});
  ASSERT_TRUE(std::holds_alternative<ExitRequest>(refused));
  EXPECT_EQ(std::get<ExitRequest>(refused).code, 2);
  EXPECT_NE(std::get<ExitRequest>(refused).message.find("token"), std::string::npos);

  auto accepted = parse({"--listen", "0.0.0.0:8080", "--token", "s3cret"});
  ASSERT_TRUE(std::holds_alternative<Config>(accepted));
  EXPECT_EQ(std::get<Config>(accepted).token, "s3cret");
}

TEST(Options, MistakesAreOneLineErrorsWithCodeTwo) {
  // Among these, 99999 is above the highest port 65535, /33 is longer than an IPv4 address's 32
  // bits, the lone --listen lacks its value, and the last case names two stores at once.
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"--listen", "8080"},
      {"--listen", "127.0.0.1:99999"},
      {"--threads", "0"},
      {"--max-connections", "8"},
      {"--max-streams", "0"},
      {"--request-timeout", "0"},
      {"--request-timeout", "soon"},
      {"--static", "/nonexistent/rover-static"},
      {"--listen"},
      {"--robot-from", "10.0.0.0/33"},
      {"--robot-from", "robots.example"},
      {"--server-name", "a b"},
      {"--server-name", "rover:80"},
      {"--sync", "sometimes"},
      {"--store", "mysql://rover@db/rover"},
      {"--store", "postgresql://rover@db/rover", "--db", "/tmp/rover.db"},
  };
  for (const auto& args : cases) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<ExitRequest>(parsed)) << args.front();
    const auto& exit = std::get<ExitRequest>(parsed);
    EXPECT_EQ(exit.code, 2) << args.front();
    // The message carries no newline of its own, while the real program's output, checked below,
    // has exactly one.
    EXPECT_EQ(exit.message.find('\n'), std::string::npos) << exit.message;
    EXPECT_EQ(exit.message.rfind("rover-web: ", 0), 0u) << exit.message;
  }
}

struct ProgramRun {
  int exit_code = -1;
  std::string output;
};

// The arguments are pasted into a shell command as they are, so a caller must quote whatever the
// shell would interpret. Both output streams end up in one file, which is read before the folder
// goes out of scope.
ProgramRun run_program(const std::string& args) {
  test::TempDir dir;
  auto out = dir.path() / "out.txt";
  std::string command = std::string{ROVER_WEB_BINARY} + " " + args + " >" + out.string() + " 2>&1 </dev/null";
  int status = std::system(command.c_str());
  std::ifstream in{out};
  std::stringstream text;
  text << in.rdbuf();
  // std::system returns a wait status, not the exit code: exit code 2 arrives as 512 on Linux. A
  // shell ended by a signal gives -1, which no expected code matches.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(Program, RefusesBadOptionsAndNonLoopbackWithoutTokenBeforeServing) {
  auto bogus = run_program("--bogus");
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_EQ(std::count(bogus.output.begin(), bogus.output.end(), '\n'), 1) << bogus.output;

  // The database path is unusable too, yet the complaint must be about the token: the address rule
  // is checked before the store is opened.
  auto open = run_program("--listen 0.0.0.0:0 --db /nonexistent-dir/x.db");
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_NE(open.output.find("without a token"), std::string::npos) << open.output;
}

TEST(Program, AStoreItCannotReachIsOneLineThatNamesItWithoutThePassword) {
  // The host is a socket folder that does not exist, so the attempt fails without any network. The
  // options themselves are well formed, hence exit code 1 and not 2.
  auto unreachable =
      run_program("--listen 127.0.0.1:0 --store 'postgresql://rover:s3cret@/rover?host=/nonexistent-dir'");
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(std::count(unreachable.output.begin(), unreachable.output.end(), '\n'), 1) << unreachable.output;
  EXPECT_NE(unreachable.output.find("cannot connect to postgresql://rover@/nonexistent-dir/rover"), std::string::npos)
      << unreachable.output;
  EXPECT_EQ(unreachable.output.find("s3cret"), std::string::npos) << unreachable.output;
}

}  // namespace
}  // namespace rover::web
