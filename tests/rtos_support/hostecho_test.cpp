// The host console print on the host machine: what reaches the host's write and what the
// caller is told, with a recording host in place of POSIX write, and once for real on
// standard output.
#include "hostecho.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/host_console/host_console.h"

namespace {

// A host that records each write request and takes at most `capacity` bytes in all, in
// pieces of at most `piece` bytes; once full it fails as a closed console does.
struct RecordingHost {
  std::size_t capacity;
  std::size_t piece;
  std::string taken;
  std::vector<std::size_t> requested;
  std::vector<int> fds;

  sim::HostWriter writer() {
    return [this](int fd, const char* buffer, std::size_t count) -> long {
      fds.push_back(fd);
      requested.push_back(count);
      if (count == 0) return 0;
      const std::size_t room = capacity - taken.size();
      if (room == 0) {
        errno = EPIPE;
        return -1;
      }
      const std::size_t n = std::min({count, room, piece});
      taken.append(buffer, n);
      return static_cast<long>(n);
    };
  }
};

struct Case {
  const char* name;
  std::string text;
  std::size_t capacity;
  std::size_t piece;
  std::string expected_on_host;
  int expected_result;
};

class HostEchoTest : public testing::TestWithParam<Case> {};

TEST_P(HostEchoTest, WritesTheTextOnHandleZeroAndReportsTheBytesLeft) {
  const Case& c = GetParam();
  RecordingHost host{c.capacity, c.piece, {}, {}, {}};
  sim::HostWriterScope scope(host.writer());
  std::string text = c.text;

  const int res = hostecho(text.data());

  EXPECT_EQ(res, c.expected_result);
  EXPECT_EQ(host.taken, c.expected_on_host);
  ASSERT_FALSE(host.requested.empty());
  EXPECT_EQ(host.requested.front(), c.text.size()) << "the first request carries the whole text, no zero";
  for (int fd : host.fds) EXPECT_EQ(fd, STDOUT_FILENO) << "handle 0 is the host's standard output";
}

const std::string kLines = "linea uno\r\nlinea dos\n\rfin";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostEchoTest,
    testing::Values(
        // name, text, host capacity, piece, bytes on the host, result
        Case{"EmptyText", "", 100, 100, "", 0}, Case{"LineEndsByteForByte", kLines, 100, 100, kLines, 0},
        Case{"HostTakesItInPieces", kLines, 100, 4, kLines, 0},
        Case{"HostTakesOnlyPart", kLines, 7, 100, kLines.substr(0, 7), static_cast<int>(kLines.size() - 7)},
        Case{"HostTakesNothing", "abc", 0, 100, "", 3}),
    [](const testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

TEST(HostEchoTest, OtherHandlesAreNotOpenAndWriteNothing) {
  RecordingHost host{100, 100, {}, {}, {}};
  sim::HostWriterScope scope(host.writer());
  EXPECT_EQ(__write(1, "abcd", 4), 4);
  EXPECT_TRUE(host.requested.empty());
}

// Standard output captured in a file for the length of one call.
TEST(HostEchoTest, ReachesStandardOutputThroughPosixWrite) {
  std::fflush(stdout);
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(capture), STDOUT_FILENO), 0);
  std::string text = "hola\r\nhost\n";
  const int res = hostecho(text.data());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  std::rewind(capture);
  std::string got(64, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), capture));
  std::fclose(capture);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(got, text);
}

}  // namespace
