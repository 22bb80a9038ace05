// rover-sim as a user runs it: exit statuses, messages and the trace file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one finished run left behind; status is -1 when the command did not exit normally.
struct SimRun {
  int status;
  std::string out;
  std::string err;
};

// A file that is missing or empty gives an empty string, so a test that compares two files must
// also check that there is something in them.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "rover_sim_" + std::to_string(getpid()) + "_" + name;
}

// The arguments go to the shell as they stand, so a caller can quote within them: --trace ''
// passes an empty file name. Every call uses the same two output files, so runs must follow one
// another.
SimRun RoverSim(const std::string& args) {
  const std::string out = TempPath("out"), err = TempPath("err");
  const std::string command = std::string("'") + ROVER_SIM_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not an exit status, so it has to be decoded. Both files are
  // read here, before they are removed.
  SimRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// Counts newlines, so a last line without one is not counted. A result of 1 therefore also shows
// that a one-line message is terminated.
std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The search goes on one character after the start of each match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One command line that must be refused, and what the message must say about it.
struct Refused {
  const char* args;
  const char* option;  // named once in the message
  const char* says;
};

TEST(RoverSim, ABadOptionGivesOneLineNamingItOnceAndStatus2) {
  // The wall time checked is duration divided by speed: 10 s at 0.0001 is 100,000 s, or 27.8 h,
  // and 48 h at speed 1 needs a factor of at least 2 to fit into a day. The largest seed is 2^53 -
  // 1, so the cases take the next number up and also 2^64, which no longer fits 64 bits.
  const Refused refused[] = {
      {"--speed max --bogus", "--bogus", "is not an option"},
      {"--duration 5x", "--duration", "'5x' is not a time"},
      {"--duration", "--duration", "a value is missing"},
      {"--duration 1s --duration 2s", "--duration", "given more than once"},
      {"--duration 0s", "--duration", "is not a time"},
      {"--duration 1.5ns", "--duration", "is not a time"},
      {"--duration -1s", "--duration", "is not a time"},
      {"--duration 1e3s", "--duration", "is not a time"},
      {"--speed 0", "--speed", "is not a positive factor"},
      {"--speed fast", "--speed", "is not a positive factor"},
      {"--speed 0.0001 --duration 10s", "--speed", "27.8 h of wall time, more than a day; give at least"},
      {"--duration 48h --speed 1", "--speed", "48.0 h of wall time, more than a day; give at least 2"},
      {"--speed 1e-300", "--speed", "more than a day of wall time per virtual second"},
      {"--seed minus", "--seed", "is not a seed"},
      {"--seed -1", "--seed", "'-1' is not a seed: a whole number from 0 to 9007199254740991"},
      {"--seed 9007199254740992", "--seed", "is not a seed"},
      {"--seed 18446744073709551616", "--seed", "is not a seed"},
      {"--trace ''", "--trace", "the file name is empty"},
      {"--vcd ''", "--vcd", "the file name is empty"},
      {"--perfetto ''", "--perfetto", "the file name is empty"},
      {"--world ''", "--world", "the file name is empty"},
      {"--rssi abc", "--rssi", "'abc' is not a reading in dBm"},
      {"--fault no-such", "--fault", "'no-such' is not a known fault"},
  };
  for (const Refused& c : refused) {
    const SimRun r = RoverSim(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(Lines(r.err), 1u) << c.args << ": " << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("rover-sim: ", 0), 0u) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    // Holds also where the option is given twice on the command line: the message still names it
    // once.
    EXPECT_EQ(Occurrences(r.err, c.option), 1u) << c.args << ": " << r.err;
    EXPECT_EQ(Occurrences(r.err, "(see --help)"), 1u) << c.args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
}

TEST(RoverSim, DurationsTakeDecimalsAndSeedsTheirWholeRange) {
  struct Accepted {
    const char* args;
    const char* passed;
  };
  // The same time in several units: 0.025 min is 1.5 s, and 1125.000 ms is 1.125 s. The two seeds
  // are the ends of the accepted range.
  const Accepted accepted[] = {
      {"--duration 1.5s", "1.500 s of virtual time passed"},
      {"--duration 0.025m", "1.500 s of virtual time passed"},
      {"--duration 1125.000ms", "1.125 s of virtual time passed"},
      {"--duration 1s --seed 0", "1.000 s of virtual time passed"},
      {"--duration 1s --seed 9007199254740991", "1.000 s of virtual time passed"},
  };
  for (const Accepted& c : accepted) {
    const SimRun r = RoverSim(std::string("--speed max ") + c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.passed), std::string::npos) << c.args << ": " << r.err;
  }
}

// One output that cannot be written, and when the run is expected to notice.
struct FailingWrite {
  const char* what;      // the file as the message names it
  const char* args;      // where it goes: /dev/full takes nothing
  const char* duration;
  bool mid_run;          // found while the run goes on, not only at its end
};

TEST(RoverSim, AWriteThatFailsIsReportedAndEndsTheRunNonZero) {
  // /dev/full can be opened, but each write to it fails for lack of space, so the error comes from
  // writing and not from opening. Some targets appear with a short and a long duration, and only
  // the long run is expected to be cut short.
  const FailingWrite cases[] = {
      {"the trace file '/dev/full'", "--trace /dev/full", "2s", false},
      {"the trace file '/dev/full'", "--trace /dev/full", "10m", true},
      {"the VCD file '/dev/full'", "--vcd /dev/full", "2s", false},
      {"the Perfetto trace file '/dev/full'", "--perfetto /dev/full", "2s", false},
      {"the Perfetto trace file '/dev/full'", "--perfetto /dev/full", "10m", true},
      {"the console to standard output", ">/dev/full", "5s", false},  // its first line comes at 3 s
      {"the console to standard output", ">/dev/full", "10m", true},
  };
  for (const FailingWrite& c : cases) {
    const std::string err = TempPath("err");
    // Leak detection is off so that a sanitizer build's leak report cannot change the exit status.
    // Arguments that start with ">" already redirect standard output; a second redirection after
    // them would win and hide the failure.
    const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 '") + ROVER_SIM_PATH + "' --speed max --duration " +
                                c.duration + " " + c.args + (std::string(c.args).starts_with(">") ? "" : " >/dev/null") +
                                " 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    const std::string message = Slurp(err);
    std::remove(err.c_str());
    // A failed write gives status 1, apart from the 2 of a refused option.
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << c.args << ": " << message;
    const std::string expected = std::string("rover-sim: cannot write ") + c.what + ": No space left on device";
    EXPECT_NE(message.find(expected), std::string::npos) << c.args << ": " << message;
    EXPECT_EQ(message.find("virtual time passed"), std::string::npos) << "not reported as a run that went well";
    // Checked both ways: the early end must be reported when the failure is found during the run,
    // and must not be when it is found at the end.
    EXPECT_EQ(message.find("so the run ended at") != std::string::npos, c.mid_run) << c.args << " " << c.duration;
  }
}

TEST(RoverSim, AConsoleOnAClosedPipeIsReportedAndEndsTheRunNonZero) {
  const std::string err = TempPath("err");
  // The reader is gone before the first byte is written.
  const std::string command = std::string("bash -c 'exec 3>&1; ASAN_OPTIONS=detect_leaks=0 \"") + ROVER_SIM_PATH +
                              "\" --speed max --duration 10m 2>\"" + err +
                              "\" > >(exec 0<&-; true); echo $? >&3' > '" + err + ".status'";
  // This is the status of the shell line, which ends with echo. The simulator's own status goes
  // through descriptor 3, saved before its standard output was redirected, into the .status file.
  // The >( ) form needs bash, hence the explicit bash -c.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string message = Slurp(err);
  const std::string status = Slurp(err + ".status");
  std::remove(err.c_str());
  std::remove((err + ".status").c_str());
  EXPECT_EQ(status, "1\n") << message;
  // The message shows that the write returned an error and the run handled it; a death by SIGPIPE
  // would have left no message and a shell status of 141 (128 + 13).
  EXPECT_NE(message.find("rover-sim: cannot write the console to standard output: Broken pipe"), std::string::npos)
      << message;
}

TEST(RoverSim, HelpListsTheOptionsAndExits0) {
  const SimRun r = RoverSim("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* option : {"--duration", "--speed", "--trace", "--seed"}) EXPECT_NE(r.out.find(option), std::string::npos);
}

// Parses without exceptions: a malformed line is reported with its text and still added, so the
// number of records stays the number of lines.
std::vector<nlohmann::json> ReadTrace(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    records.push_back(std::move(j));
  }
  return records;
}

TEST(RoverSim, ARunOfGivenDurationExits0WithAWellFormedTraceInTimeOrder) {
  const std::string trace = TempPath("trace.jsonl");
  const SimRun r = RoverSim("--duration 5s --speed max --trace '" + trace + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto records = ReadTrace(trace);
  // front() and back() below need a record, and the first and last are to be different ones.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front()["ev"], "power_on");
  EXPECT_EQ(records.back()["ev"], "end");
  // Five seconds in nanoseconds: the end record carries exactly the requested duration.
  EXPECT_EQ(records.back()["t"], 5'000'000'000ull);
  std::uint64_t previous = 0;
  for (const auto& rec : records) {
    // Fatal, because the lines below read "t" as an unsigned number. Equal neighbouring times are
    // allowed; only a step back fails.
    ASSERT_TRUE(rec.contains("t") && rec["t"].is_number_unsigned() && rec.contains("ev")) << rec.dump();
    EXPECT_GE(rec["t"].get<std::uint64_t>(), previous);
    previous = rec["t"].get<std::uint64_t>();
  }
  std::remove(trace.c_str());
}

TEST(RoverSim, TheSameSeedGivesTheSameTraceByteForByte) {
  const std::string a = TempPath("a.jsonl"), b = TempPath("b.jsonl");
  ASSERT_EQ(RoverSim("--duration 2s --speed max --seed 7 --trace '" + a + "'").status, 0);
  ASSERT_EQ(RoverSim("--duration 2s --speed max --seed 7 --trace '" + b + "'").status, 0);
  EXPECT_EQ(Slurp(a), Slurp(b));
  // Two missing or empty files would also compare equal, so this makes sure a trace was written.
  EXPECT_FALSE(Slurp(a).empty());
  std::remove(a.c_str());
  std::remove(b.c_str());
}

}  // namespace
