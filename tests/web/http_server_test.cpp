// The server core on its own, behind a router of test routes: answers given later from
// another thread, answers never given, answers after the server stopped, methods a path
// does not take, and the limits as configured.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "http_probe.h"
#include "http_server.h"

namespace rover::web {
namespace {

using namespace std::chrono_literals;

// Replies kept by a route, to be answered by the test.
struct HeldReplies {
  // Guards `replies`, which the /held handler fills while the test waits or reads.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Reply> replies;

  void add(Reply reply) {
    std::lock_guard lock{mutex};
    replies.push_back(std::move(reply));
    arrived.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock{mutex};
    // `count` is the total held so far, not the number of new arrivals; replies that came before
    // the call count too.
    return arrived.wait_for(lock, timeout, [&] { return replies.size() >= count; });
  }
};

class CoreWithTestRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    router.route("GET", "/now", [](const HttpRequest& req) {
      return text_response(200, "now from " + req.peer + " " + req.param("x") + "\n");
    });
    router.route_async("GET", "/later", [](const HttpRequest&, Reply reply) {
      // The thread takes its own copy of the reply, since the handler returns long before the
      // answer is given.
      std::thread([reply] {
        std::this_thread::sleep_for(50ms);  // an answer that waits for something, as a commit would
        reply(text_response(200, "later\n"));
      }).detach();
    });
    // The handler returns without answering or keeping the reply; the test below expects a 500 for
    // it, not a connection left hanging.
    router.route_async("GET", "/dropped", [](const HttpRequest&, Reply) {});
    router.route_async("GET", "/held", [this](const HttpRequest&, Reply reply) { held.add(std::move(reply)); });
    // Small enough for short requests to cross: five headers give 431 and a declared body of 101
    // bytes gives 413.
    limits.header_count = 4;
    limits.body_bytes = 100;
    // Built here and not as a plain member, because the routes and limits must be set first and a
    // test may destroy it early with reset().
    server.emplace(router, limits, 2);
    port = server->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }

  HttpRouter router;
  ServerLimits limits;
  HeldReplies held;
  // Declared after `held`, so it is destroyed first; the /held handler reaches `held` through the
  // fixture.
  std::optional<HttpServer> server;
  int port = -1;
};

TEST_F(CoreWithTestRoutes, AnswersComeNowLaterOrAsAnErrorButAlwaysCome) {
  struct Case {
    const char* request;
    int status;
    const char* body;
  };
  // The 413 case sends no body at all, so the refusal must rest on Content-Length alone; it also
  // comes before the 405 that a POST to this path would get otherwise.
  const Case cases[] = {
      {"GET /now?x=a%20b HTTP/1.0\r\n\r\n", 200, "now from 127.0.0.1 a b\n"},
      {"GET /later HTTP/1.0\r\n\r\n", 200, "later\n"},
      {"GET /dropped HTTP/1.0\r\n\r\n", 500, "internal error\n"},
      {"POST /now HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 405, "method not allowed\n"},
      {"GET /nowhere HTTP/1.0\r\n\r\n", 404, "not found\n"},
      {"GET /now HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431, "request headers too large\n"},
      {"POST /now HTTP/1.0\r\nContent-Length: 101\r\n\r\n", 413, "request body too large\n"},
      {"GET /now?x=%zz HTTP/1.0\r\n\r\n", 400, "bad request\n"},
  };
  for (const Case& c : cases) {
    auto answer = test::split_answer(test::raw_exchange(port, c.request, 2s));
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.body, c.body) << c.request;
  }
  // A 405 also has to name the method the path does take.
  auto refused = test::split_answer(test::raw_exchange(port, "POST /now HTTP/1.0\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_NE(refused.head.find("Allow: GET"), std::string::npos) << refused.head;
}

TEST_F(CoreWithTestRoutes, HeadGetsTheHeadOnly) {
  auto answer = test::split_answer(test::raw_exchange(port, "HEAD /now HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(answer.status, 405);
  // "method not allowed" and its line feed make 19 bytes: the length is that of the body a HEAD
  // answer leaves out.
  EXPECT_NE(answer.head.find("Content-Length: 19"), std::string::npos) << answer.head;
  EXPECT_EQ(answer.body, "");
}

TEST_F(CoreWithTestRoutes, AnAnswerAfterThePeerLeftOrTheServerStoppedGoesNowhere) {
  {
    int sock = test::connect_to(port);
    const std::string request = "GET /held HTTP/1.0\r\n\r\n";
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    // Waiting until the handler has stored the reply makes sure the peer leaves with its request
    // still open, not before it was read.
    ASSERT_TRUE(held.wait_for(1, 2s));
    ::close(sock);
  }
  {
    // Sends nothing, so the shutdown also meets a connection without a request.
    test::IdleConnection waiting{port};
    int sock = test::connect_to(port);
    const std::string request = "GET /held HTTP/1.0\r\n\r\n";
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    // Two, because the reply from the first block is still held.
    ASSERT_TRUE(held.wait_for(2, 2s));
    // Stops the server while the second request is unanswered and its peer still connected.
    server->shut_down();
    ::close(sock);
  }
  std::lock_guard lock{held.mutex};
  ASSERT_EQ(held.replies.size(), 2u);
  for (const Reply& reply : held.replies) reply(text_response(200, "too late\n"));  // nothing happens
  // A reply counts as answered once it has been called, even though no peer could receive it.
  for (const Reply& reply : held.replies) EXPECT_TRUE(reply.answered());
  // The server goes before the replies are cleared, so that their last copies are destroyed
  // without it.
  server.reset();
  held.replies.clear();  // and nothing when the last copy goes, with the server gone
}

}  // namespace
}  // namespace rover::web
