// The stand-in server stops within seconds whatever state a test left it in: a test that
// fails early must fail at once, not wait in a destructor.
#include "sim/testing/stand_in_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sim::testing {
namespace {

using namespace std::chrono_literals;

// A loopback connection to `port` with `sent` written; -1 if it could not connect.
int connect_and_send(int port, const std::string& sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd until `text` came or 5 s passed.
bool read_until(int fd, const std::string& text) {
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buf[512];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

struct LeftState {
  const char* name;
  // Puts the server in the state; returns a client socket it leaves open (or -1).
  std::function<int(StandInServer&)> leave;
};

TEST(StandInServer, StopsWithinSecondsWhateverStateATestLeftItIn) {
  const std::vector<LeftState> states = {
      {"never started", [](StandInServer&) { return -1; }},
      {"started, nothing served", [](StandInServer& s) { return s.start() ? -1 : -2; }},
      {"a client idle on a kept-alive connection",
       [](StandInServer& s) {
         if (!s.start()) return -2;
         const int fd = connect_and_send(s.port(), "GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
         return fd >= 0 && read_until(fd, "answer") ? fd : -2;
       }},
      {"a client that sent half a request",
       [](StandInServer& s) { return s.start() ? connect_and_send(s.port(), "GET /page HTTP/1.1\r\nHo") : -2; }},
      {"clients waiting in the backlog of a server never started",
       [](StandInServer& s) { return connect_and_send(s.port(), "GET /page HTTP/1.1\r\nHost: x\r\n\r\n"); }},
  };
  for (const auto& state : states) {
    int client = -1;
    const auto begin = std::chrono::steady_clock::now();
    {
      StandInServer server;
      ASSERT_GT(server.port(), 0);
      server.answer("/page", [](const std::string&) { return std::string("answer"); });
      client = state.leave(server);
      EXPECT_NE(client, -2) << state.name << ": the state could not be reached";
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 8s) << state.name;
    if (client >= 0) ::close(client);
  }
}

TEST(StandInServer, RecordsEachTargetBeforeItAnswers) {
  StandInServer server;
  server.answer("/page", [](const std::string& target) { return "to " + target; });
  ASSERT_TRUE(server.start());
  const int fd = connect_and_send(server.port(), "GET /page?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(read_until(fd, "to /page?a=1"));
  ::close(fd);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/page?a=1"}));
  server.clear_targets();
  EXPECT_TRUE(server.targets().empty());
}

}  // namespace
}  // namespace sim::testing
