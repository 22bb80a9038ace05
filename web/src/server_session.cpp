// A session reads a request within the deadline (the library parses, with its header and
// body limits and the stream's expiry as the whole-request deadline), hands it to the
// router, writes the answer, then reads the next one or closes. Added here is which limit
// gives which answer, and the one case of a request line without a version, which is
// completed to HTTP/1.0 before parsing.
#include "server_session.h"

#include "address_range.h"
#include "proxy_protocol.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <iostream>
#include <shared_mutex>
#include <thread>

namespace rover::web {

namespace {

constexpr auto linger_time = std::chrono::milliseconds(1000);

// Where a bare request line ends (just past its LF), if the buffered bytes begin with
// one: "METHOD SP TARGET" ended by CR LF or LF, the one form besides a full request line
// that a peer sends here (the Wi-Fi module without its header option).
std::optional<std::size_t> bare_request_line_end(std::string_view bytes) {
  std::size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) return std::nullopt;
  if (line.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
  if (line.find('\r') != std::string_view::npos) return std::nullopt;
  return lf + 1;
}

std::string peer_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The last address of an X-Forwarded-For list ("client, proxy1, proxy2"), if it is one.
std::optional<std::string> last_forwarded_for(std::string_view value) {
  auto comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  if (!parse_ip_address(last)) return std::nullopt;
  return canonical_address(last);
}

}  // namespace

Session::Session(Worker& worker, tcp::socket socket, const tcp::endpoint& peer, bool in_reserve)
    : worker_(worker),
      core_(worker.core()),
      stream_(std::move(socket)),
      buffer_(core_.limits().header_bytes + 1024),
      peer_(peer_text(peer)),
      peer_port_(peer.port()),
      in_reserve_(in_reserve) {
  const auto& proxies = core_.limits().trusted_proxies;
  peer_trusted_ = std::any_of(proxies.begin(), proxies.end(), [&](const AddressRange& r) { return r.contains(peer_); });
  proxy_pending_ = peer_trusted_;
}

void Session::progressed() {
  if (enrolled_) worker_.progressed(all_it_);
}

void Session::answering(bool routes_work) {
  if (enrolled_) all_it_->answering = routes_work;
}

std::chrono::milliseconds Session::write_time(std::size_t bytes) const {
  const std::size_t rate = std::max<std::size_t>(limits().min_write_bytes_per_second, 1);
  return limits().write_deadline + std::chrono::milliseconds(static_cast<std::int64_t>(bytes * 1000 / rate));
}

Session::~Session() {
  if (enrolled_) worker_.withdraw(all_it_);
  core_.closed();
}

void Session::start() {
  error_code ignored;
  stream_.socket().non_blocking(true, ignored);  // for read_first_line's look at what has arrived
  core_.opened();
  all_it_ = worker_.enroll(shared_from_this());
  enrolled_ = true;
  read_request();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  stream_.close();  // the last descriptor of the socket: its close sends the FIN
  if (poll_timer_) poll_timer_->cancel();
  if (enrolled_) {
    worker_.withdraw(all_it_);  // no longer a candidate for eviction; its slot ends with it
    enrolled_ = false;
  }
  stream_body_.reset();
  auto keep = std::move(self_);  // this may be the last owner: release it last
}

void Session::new_parser() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
  parser_->body_limit(limits().body_bytes);
}

void Session::read_request() {
  if (closed_) return;
  new_parser();
  bare_ = false;
  head_request_ = false;
  request_path_.clear();
  stream_.expires_after(limits().request_deadline);
  read_first_line();
}

std::string_view Session::buffered() const {
  return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
}

void Session::read_first_line() {
  while (more_needed() && buffer_.size() < buffer_.max_size()) {
    // What has arrived already (a robot's request, usually) is taken at once, without
    // arming the deadline's timer; only a wait for more goes through the stream.
    auto room = buffer_.prepare(std::min<std::size_t>(2048, buffer_.max_size() - buffer_.size()));
    error_code ec;
    std::size_t n = stream_.socket().read_some(room, ec);
    if (ec == asio::error::would_block) return wait_for_first_line();
    if (ec) return on_read_error(ec);
    buffer_.commit(n);
  }
  if (proxy_pending_) {
    proxy_pending_ = false;
    ProxyHeader header = parse_proxy_header(buffered());
    if (header.status == ProxyHeader::Status::bad || header.status == ProxyHeader::Status::incomplete) {
      return refuse(400);
    }
    if (header.status == ProxyHeader::Status::done) {
      buffer_.consume(header.length);
      if (!header.address.empty()) {
        peer_ = canonical_address(header.address);
        peer_port_ = header.port;
        proxied_ = true;
      }
      return read_first_line();
    }
  }
  on_first_line();
}

bool Session::more_needed() const {
  if (proxy_pending_) return parse_proxy_header(buffered()).status == ProxyHeader::Status::incomplete;
  return buffered().find('\n') == std::string_view::npos;
}

void Session::wait_for_first_line() {
  auto room = buffer_.prepare(std::min<std::size_t>(2048, buffer_.max_size() - buffer_.size()));
  stream_.async_read_some(room, [self = shared_from_this()](error_code ec, std::size_t n) {
    if (self->closed_) return;
    self->buffer_.commit(n);
    if (ec) return self->on_read_error(ec);
    self->read_first_line();
  });
}

void Session::on_first_line() {
  if (auto line_end = bare_request_line_end(buffered())) return complete_bare_line(*line_end);
  parse_header();
}

void Session::parse_header() {
  // A head that has arrived whole (a robot's, nearly always) is parsed here and now, not
  // through a read that the reactor completes later.
  if (buffered().find("\r\n\r\n") != std::string_view::npos) {
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec != http::error::need_more && (ec || parser_->is_header_done())) return on_header(ec, used);
  }
  // The library parses from here, reading on as needed; a line too long for the
  // buffer is its header limit.
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::on_header, shared_from_this()));
}

void Session::on_header(error_code ec, std::size_t) {
  if (closed_) return;
  if (ec) return on_read_error(ec);
  const auto& head = parser_->get();
  std::size_t fields = 0;
  for (auto it = head.begin(); it != head.end(); ++it) ++fields;
  if (fields > limits().header_count) return refuse(431);
  if (head.method_string().size() + head.target().size() + 10 > limits().request_line_bytes) return refuse(414);
  if (!parser_->is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
    continue_.emplace(http::status::continue_, 11);
    return http::async_write(stream_, *continue_, [self = shared_from_this()](error_code wec, std::size_t) {
      if (self->closed_) return;
      if (wec) return self->close();
      self->read_body();
    });
  }
  if (parser_->is_done()) return on_request();
  read_body();
}

void Session::read_body() {
  http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_body, shared_from_this()));
}

void Session::on_body(error_code ec, std::size_t) {
  if (closed_) return;
  if (ec) return on_read_error(ec);
  on_request();
}

void Session::on_read_error(const error_code& ec) {
  if (ec == http::error::header_limit) {
    // Until the request line is parsed, it is the line itself that did not fit.
    return refuse(parser_->get().target().empty() ? 414 : 431);
  }
  if (ec == http::error::body_limit) return refuse(413);
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof) {
    return close();  // the peer left, or was too slow: nobody to answer
  }
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return refuse(400);
  close();
}

void Session::complete_bare_line(std::size_t line_end) {
  std::string_view bytes = buffered();
  std::string_view line = bytes.substr(0, line_end);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string rewritten = std::string{line} + " HTTP/1.0\r\n\r\n" + std::string{bytes.substr(line_end)};
  buffer_.clear();
  if (rewritten.size() > buffer_.max_size()) return refuse(414);
  auto room = buffer_.prepare(rewritten.size());
  asio::buffer_copy(room, asio::buffer(rewritten));
  buffer_.commit(rewritten.size());
  new_parser();
  bare_ = true;
  parse_header();  // the buffer holds a whole request head now
}

void Session::on_request() {
  progressed();
  answering(true);
  stream_.expires_never();
  auto message = parser_->release();
  HttpRequest request;
  request.method = std::string{message.method_string()};
  head_request_ = message.method() == http::verb::head;
  request.target = std::string{message.target()};
  request.version = bare_ ? 10 : static_cast<int>(message.version());
  request.bare_request_line = bare_;
  for (const auto& field : message) request.headers.add(std::string{field.name_string()}, std::string{field.value()});
  request.peer = peer_;
  request.peer_port = peer_port_;
  // Behind a trusted HTTP proxy, the client is the address it appended last.
  if (peer_trusted_ && !proxied_) {
    if (auto forwarded = last_forwarded_for(request.headers.get("X-Forwarded-For"))) request.peer = *forwarded;
  }
  request.body = std::move(message.body());
  ++served_;
  keep_alive_ = !bare_ && message.keep_alive() && served_ < limits().requests_per_connection && !core_.stopping();
  http10_keep_alive_ = keep_alive_ && request.version == 10;
  if (!split_target(request.target, request.path, request.query)) return refuse(400);
  request_path_ = request.path;
  // Admitted into the reserve near the cap: only the requests it is kept for.
  if (in_reserve_ && limits().reserved_for && !limits().reserved_for(request.method, request.path)) {
    return refuse(503);
  }

  self_ = shared_from_this();  // held while the route works on the answer
  // An answer given at once is written at once. One given later, from another thread,
  // is posted to the worker unless the server has stopped; the session's last owner
  // must let go on the worker's thread, so `self` moves into the posted work.
  Reply reply{[weak = weak_from_this(), gate = core_.gate(), worker_thread = worker_.thread_id()](
                  HttpResponse response) {
    if (std::this_thread::get_id() == worker_thread) {
      if (auto self = weak.lock()) self->send(std::move(response));
      return;
    }
    std::shared_lock lock{gate->mutex};
    if (!gate->open) return;
    auto self = weak.lock();
    if (!self) return;
    auto executor = self->stream_.get_executor();
    asio::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
      self->send(std::move(response));
    });
  }};
  try {
    core_.router().dispatch(request, reply);
  } catch (const std::exception& e) {
    std::cerr << "rover-web: " << request.method << " " << request.path << " failed: " << e.what() << '\n';
    reply(error_response(500, request.path));
  }
}

void Session::refuse(int status) {
  keep_alive_ = false;
  self_ = shared_from_this();
  send(error_response(status, request_path_));
}

void Session::send(HttpResponse response) {
  auto self = std::move(self_);
  if (closed_) return;
  answering(false);
  if (response.stream) return start_stream(std::move(response));
  if (response.close) keep_alive_ = false;
  answer_.emplace(static_cast<http::status>(response.status), 11);
  auto& res = *answer_;
  res.set(http::field::content_type, response.content_type);
  for (auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive_);
  if (http10_keep_alive_) res.set(http::field::connection, "keep-alive");
  if (!keep_alive_) res.set(http::field::connection, "close");
  res.prepare_payload();
  if (head_request_) res.body().clear();  // the length stays, the body does not go out
  serializer_.emplace(res);
  // What fits the socket's buffer (every answer to a robot, into its fresh connection's
  // empty one) goes out now, without the reactor or a timer.
  error_code ec;
  while (!serializer_->is_done() && !ec) http::write_some(stream_.socket(), *serializer_, ec);
  if (!ec) return written(true);
  if (ec != asio::error::would_block && ec != asio::error::try_again) return written(false);
  // The rest has a deadline: a peer that never reads must not hold its connection by
  // sending more requests behind it.
  stream_.expires_after(write_time(res.body().size()));
  http::async_write(stream_, *serializer_, [self = shared_from_this()](error_code wec, std::size_t) {
    self->written(!wec);
  });
}

void Session::written(bool ok) {
  serializer_.reset();
  answer_.reset();
  if (closed_) return;
  if (!ok) return close();
  progressed();
  if (keep_alive_) {
    // Posted: requests pipelined behind this one must not each nest a call deeper.
    return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }
  finish();
}

void Session::finish() {
  if (buffer_.size() == 0 && parser_ && parser_->is_done()) return close();
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer_.clear();
  if (!drain_) drain_ = std::make_unique<std::array<char, 16384>>();
  stream_.expires_after(linger_time);
  drain();
}

void Session::drain() {
  stream_.async_read_some(asio::buffer(*drain_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->drain();
  });
}

void Session::start_stream(HttpResponse response) {
  error_code ignored;
  // Events go out as they come, a few small writes in a row.
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  poll_timer_.emplace(stream_.get_executor());
  stream_body_ = std::move(response.stream);
  stream_head_.emplace(static_cast<http::status>(response.status), 11);
  stream_head_->set(http::field::content_type, response.content_type);
  for (auto& [name, value] : response.headers) stream_head_->insert(name, value);
  stream_head_->keep_alive(false);
  stream_head_->set(http::field::connection, "close");
  stream_serializer_.emplace(*stream_head_);
  stream_.expires_after(limits().write_deadline);
  http::async_write_header(stream_, *stream_serializer_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->progressed();
    self->stream_body_->start([weak = self->weak_from_this(), gate = self->core_.gate()] {
      std::shared_lock lock{gate->mutex};
      if (!gate->open) return;
      auto s = weak.lock();
      if (!s || s->wake_pending_.exchange(true)) return;
      auto executor = s->stream_.get_executor();
      asio::post(executor, [s = std::move(s)] {
        s->wake_pending_ = false;
        s->pump();
      });
    });
    self->watch_peer();
    self->pump();
  });
}

void Session::pump() {
  if (closed_ || writing_ || !stream_body_) return;
  stream_out_.clear();
  if (stream_body_->poll(stream_out_) == StreamBody::Poll::ended) return finish_stream();
  if (stream_out_.empty()) {
    poll_timer_->expires_after(stream_body_->poll_interval());
    poll_timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->pump();
    });
    return;
  }
  writing_ = true;
  stream_.expires_after(write_time(stream_out_.size()));
  asio::async_write(stream_, asio::buffer(stream_out_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->close();
    self->progressed();
    self->pump();
  });
}

void Session::finish_stream() {
  stream_body_.reset();
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  close();
}

void Session::watch_peer() {
  stream_.socket().async_read_some(asio::buffer(peek_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    self->watch_peer();
  });
}

}  // namespace rover::web
