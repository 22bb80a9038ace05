// One connection of the server. Internal to the server.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server_worker.h"

namespace rover::web {

namespace beast = boost::beast;
namespace http = beast::http;

// One connection: read a request within the deadline, hand it to the router, write the
// answer, then read the next one (keep-alive) or close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `in_reserve`: admitted near the cap, for the limits' reserved paths only.
  Session(Worker& worker, tcp::socket socket, const tcp::endpoint& peer, bool in_reserve);
  ~Session();

  // On the worker's thread.
  void start();

  // Ends the connection at once (eviction, shut-down); on the worker's thread.
  void close();

 private:
  const ServerLimits& limits() const { return core_.limits(); }

  // Moves it to the back of its worker's eviction order.
  void progressed();
  // While the routes work on its answer, it is not closed to make room.
  void answering(bool routes_work);
  // How long an answer of `bytes` may take to go out: the write deadline and the bytes at
  // the least rate a reading peer gets.
  std::chrono::milliseconds write_time(std::size_t bytes) const;
  void new_parser();
  void read_request();
  std::string_view buffered() const;

  // The request line is looked at before the parser sees it: the parser waits for a
  // whole header block once a line is incomplete, and a bare request line has none.
  void read_first_line();
  // Whether the bytes so far end neither the PROXY header (from a trusted balancer) nor
  // the request line.
  bool more_needed() const;
  void wait_for_first_line();
  void on_first_line();
  void parse_header();
  void on_header(error_code ec, std::size_t);
  void read_body();
  void on_body(error_code ec, std::size_t);
  void on_read_error(const error_code& ec);

  // "GET /path" becomes "GET /path HTTP/1.0" with an empty header block; the rest of
  // the buffer (there should be none) stays after it.
  void complete_bare_line(std::size_t line_end);
  void on_request();

  // An over-limit or malformed request: its 4xx, then the connection closes without
  // reading what else the peer sends (beyond a short linger that lets it see the answer).
  void refuse(int status);
  void send(HttpResponse response);
  // The answer went out whole (or failed): the next request, or the close.
  void written(bool ok);

  // Closes after an answer. Bytes the peer sent that were never read would turn the
  // close into a reset, which can destroy the answer in flight: those are read and
  // dropped for a moment first.
  void finish();
  void drain();

  // A body sent as it comes (the event stream): the head, then whatever the source has,
  // whenever it wakes us or its poll interval passes, until it ends or the peer goes.
  void start_stream(HttpResponse response);
  void pump();
  void finish_stream();

  // A viewer sends nothing more; its close (or reset) ends the stream at once instead of
  // at the next write.
  void watch_peer();

  Worker& worker_;
  ServerCore& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> answer_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string peer_;
  int peer_port_ = 0;
  std::string request_path_;
  std::size_t served_ = 0;
  bool bare_ = false;
  bool head_request_ = false;
  bool keep_alive_ = false;
  bool http10_keep_alive_ = false;
  bool closed_ = false;
  std::shared_ptr<Session> self_;
  std::unique_ptr<std::array<char, 16384>> drain_;

  std::shared_ptr<StreamBody> stream_body_;
  std::optional<http::response<http::empty_body>> stream_head_;
  std::optional<http::response_serializer<http::empty_body>> stream_serializer_;
  std::string stream_out_;
  std::optional<asio::steady_timer> poll_timer_;
  std::atomic<bool> wake_pending_{false};
  bool writing_ = false;
  std::array<char, 64> peek_{};

  bool in_reserve_ = false;
  bool peer_trusted_ = false;   // a --trusted-proxy: its PROXY header and X-Forwarded-For count
  bool proxy_pending_ = false;  // its connection's first bytes may be a PROXY header
  bool proxied_ = false;        // the PROXY header named the client
  Worker::SessionList::iterator all_it_;
  bool enrolled_ = false;
};

}  // namespace rover::web
