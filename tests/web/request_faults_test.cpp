// Small faults in what a client may send or what the static folder may hold: each gets a
// 4xx and no error inside the server.
#include <gtest/gtest.h>

#include <fstream>

#include "http_probe.h"
#include "protocol/report_targets.h"
#include "server_process.h"

namespace rover::web {
namespace {

using test::raw_exchange;
using test::split_answer;

// Sends hand-written HTTP requests to a running server and compares the status codes. The first
// test runs rover-web as a child process, because it also reads what the program printed; the
// others use a TestServer, set up through its Config where needed. Each request asks for the
// connection to be closed after its answer. Cases of one test share a server, so a request that
// upset it would also show in the cases after it.
TEST(RequestFaults, AHostThatIsNotTextIs400OnEveryPathAndNotAnErrorInside) {
  test::TempDir dir;
  test::ServerProcess server{
      test::rover_web_command({"--listen", "127.0.0.1:0", "--db", (dir.path() / "r.db").string()})};
  ASSERT_TRUE(server.ready()) << server.output();
  for (const std::string& path : {std::string("/api/state"), std::string("/"), std::string("/static/app.js"),
                                  std::string("/api/robots"), protocol::command_page_target()}) {
    // Five paths with five rounds each make 25 refusals: past the tenth, which is logged, and
    // short of the hundredth, which must not be.
    for (int round = 0; round < 5; ++round) {
      // The byte 0xff occurs nowhere in valid UTF-8, so this Host cannot be handled as text.
      auto answer = split_answer(raw_exchange(
          server.port(), std::string{"GET "} + path + " HTTP/1.1\r\nHost: rover\xff.lan\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(answer.status, 400) << path;
    }
  }
  // After the 25 refusals the same server must still answer an ordinary request.
  EXPECT_EQ(split_answer(raw_exchange(server.port(), "GET /api/state HTTP/1.1\r\nHost: localhost\r\n"
                                                     "Connection: close\r\n\r\n"))
                .status,
            200);
  server.stop();
  const std::string out = server.output();
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("type_error"), std::string::npos) << out;
  // Counted, not a line each: the 1st and the 10th of the 25.
  EXPECT_NE(out.find("1 malformed request refused so far"), std::string::npos) << out;
  EXPECT_NE(out.find("10 malformed requests refused so far"), std::string::npos) << out;
  EXPECT_EQ(out.find("100 malformed"), std::string::npos) << out;
}

TEST(RequestFaults, TheApiTakesJsonByItsExactMediaType) {
  test::TestServer server;
  struct Case {
    const char* content_type;
    int status;
  };
  const Case cases[] = {
      {"application/json", 201},
      {"application/json; charset=utf-8", 201},
      {"Application/JSON ;charset=UTF-8", 201},
      {"application/jsonx", 415},
      {"application/json-patch+json", 415},
      {"application/jsonp; charset=utf-8", 415},
      {"text/plain", 415},
      {"", 415},
  };
  for (const Case& c : cases) {
    std::string request = "POST /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // The row with the empty string sends no Content-Type header at all, rather than an empty one.
    if (*c.content_type) request += std::string{"Content-Type: "} + c.content_type + "\r\n";
    // The body {"code":1} is exactly 10 bytes; a change to it needs a new Content-Length as well.
    request += "Content-Length: 10\r\n\r\n{\"code\":1}";
    EXPECT_EQ(split_answer(raw_exchange(server.port(), request)).status, c.status) << c.content_type;
  }
}

TEST(RequestFaults, TheStaticFolderServesNoLinkAndNoHugeFile) {
  test::TempDir outside;
  test::TempDir page;
  auto write = [](const std::filesystem::path& file, std::size_t bytes) {
    std::ofstream out{file, std::ios::binary};
    out << std::string(bytes, 'x');
  };
  write(page.path() / "index.html", 100);
  write(page.path() / "app.js", 100);
  // This is 5,242,880 bytes. Its name and type are as ordinary as those of app.js, so only the
  // size can explain the 404.
  write(page.path() / "huge.js", 5 * 1024 * 1024);
  write(outside.path() / "secret.txt", 10);
  std::filesystem::create_directory(page.path() / "sub");
  // The target lies inside the served folder and is itself served with 200, so this case shows
  // that being a link is enough for a refusal, wherever it leads.
  std::filesystem::create_symlink(page.path() / "app.js", page.path() / "inside-link.js");
  std::filesystem::create_symlink(outside.path() / "secret.txt", page.path() / "outside-link.txt");
  // Here the last part of the requested path is a regular file and only its parent is a link, so a
  // check of the last part alone would let it through.
  std::filesystem::create_directory_symlink(outside.path(), page.path() / "linked-dir");
  test::TestServer server{[&](Config& c) { c.static_dir = page.path(); }};
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/static/app.js", 200},           {"/static/inside-link.js", 404}, {"/static/outside-link.txt", 404},
      {"/static/linked-dir/secret.txt", 404}, {"/static/huge.js", 404}, {"/static/sub", 404},
  };
  for (const Case& c : cases) {
    auto answer = split_answer(raw_exchange(
        server.port(), std::string{"GET "} + c.path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(answer.status, c.status) << c.path;
  }
}

}  // namespace
}  // namespace rover::web
