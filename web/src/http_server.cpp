// The server on Boost.Beast: a few workers, each an I/O thread with its own io_context
// and its own acceptor on the one listening socket, and a session per connection on the
// worker that accepted it. The library reads and parses (with its header and body
// limits, and the stream's expiry as the whole-request deadline); what is added here is
// policy: which limit gives which answer, the connection cap, what to do when
// descriptors run out, and the one case of a request line without a version, which is
// completed to HTTP/1.0 before parsing.
#include "http_server.h"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace rover::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr int accept_backlog = 4096;  // thousands of robots connect at once
// Descriptors kept free of connections: the database, the page's files, the library's
// own, and the sanitizers' in a test build.
constexpr std::size_t spare_descriptors = 32;
constexpr std::size_t small_answer_bytes = 16 * 1024;
constexpr auto linger_time = std::chrono::milliseconds(1000);
constexpr auto shutdown_grace = std::chrono::milliseconds(2000);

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

bool descriptors_ran_out(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

std::string peer_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// One answer for a client that cannot be admitted: written at once into the fresh
// socket's empty send buffer.
constexpr std::string_view busy_answer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
    "Connection: close\r\nRetry-After: 1\r\n\r\nserver busy, try again\n";

}  // namespace

class Session;

// Guards posting into the io_context from other threads (answers given later, stream
// wake-ups): after shut-down nothing is posted any more.
struct PostGate {
  std::shared_mutex mutex;
  bool open = true;
};

class Worker;

// What every worker shares: the routes, the limits, the count of open connections
// against the cap, and the state of the server as a whole.
class ServerCore {
 public:
  ServerCore(const HttpRouter& router, ServerLimits limits, int threads)
      : router_(router), limits_(limits), thread_count_(threads < 1 ? 1 : threads) {}
  ~ServerCore();

  int start(const std::string& host, int port);
  void shut_down();

  const HttpRouter& router() const { return router_; }
  const ServerLimits& limits() const { return limits_; }
  std::size_t connection_cap() const { return connection_cap_; }
  const std::shared_ptr<PostGate>& gate() const { return gate_; }
  bool stopping() const { return stopping_; }

  std::size_t open_count() const { return open_; }
  void opened() { ++open_; }
  void closed() {
    if (--open_ == 0) {
      std::lock_guard lock{gone_mutex_};
      gone_.notify_all();
    }
  }
  // Says once in a while that descriptors ran out; from any worker.
  void note_exhaustion();
  // Has the worker with the most sessions waiting for a request, other than `asking`,
  // close the one waiting longest; false when no other worker has one.
  bool evict_elsewhere(const Worker& asking);

 private:
  void fit_cap_to_descriptors();

  const HttpRouter& router_;
  ServerLimits limits_;
  std::size_t connection_cap_ = 0;
  int thread_count_;
  std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>();
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::mutex gone_mutex_;
  std::condition_variable gone_;
  std::mutex note_mutex_;
  std::chrono::steady_clock::time_point last_note_{};
  bool started_ = false;
  bool stopped_ = false;
  // Last: their sessions, destroyed with them, still count themselves out.
  std::vector<std::unique_ptr<Worker>> workers_;
};

// One I/O thread: its own io_context, its own acceptor on the shared listening socket,
// and the sessions it accepted. Everything of a worker runs on its thread, so its
// session lists need no lock.
class Worker {
 public:
  explicit Worker(ServerCore& core) : core_(core), acceptor_(ioc_), accept_timer_(ioc_) {}

  ServerCore& core() { return core_; }
  tcp::acceptor& acceptor() { return acceptor_; }
  void run();
  // Stops accepting and closes every session; on the worker's thread.
  void close_all();
  void post(std::function<void()> fn) { asio::post(ioc_, std::move(fn)); }
  std::thread::id thread_id() const { return thread_.get_id(); }
  void stop_and_join();

  // The open sessions, and those waiting for a request, longest wait first.
  using SessionList = std::list<std::weak_ptr<Session>>;
  SessionList::iterator enroll(const std::shared_ptr<Session>& session) { return all_.insert(all_.end(), session); }
  void withdraw(SessionList::iterator all, std::optional<SessionList::iterator>& waiting) {
    end_wait(waiting);
    all_.erase(all);
  }
  void begin_wait(const std::shared_ptr<Session>& session, std::optional<SessionList::iterator>& waiting) {
    end_wait(waiting);
    waiting = waiting_.insert(waiting_.end(), session);
    ++waiting_count_;
  }
  void end_wait(std::optional<SessionList::iterator>& waiting) {
    if (!waiting) return;
    waiting_.erase(*waiting);
    waiting.reset();
    --waiting_count_;
  }
  // How many of its sessions wait for a request; read from other workers.
  std::size_t waiting_count() const { return waiting_count_; }
  // Closes the session that has waited longest for its request; false when none waits.
  // On the worker's thread.
  bool evict_longest_waiting();

 private:
  void accept();
  void on_accept(const error_code& ec, tcp::socket socket);
  void pause_accepting(std::chrono::milliseconds pause);

  ServerCore& core_;
  SessionList all_;
  SessionList waiting_;
  std::atomic<std::size_t> waiting_count_{0};
  // After the lists: sessions still queued in the io_context at its destruction
  // withdraw from them.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer accept_timer_;
  tcp::endpoint peer_;  // of the connection being accepted
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// One connection: read a request within the deadline, hand it to the router, write the
// answer, then read the next one (keep-alive) or close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& worker, tcp::socket socket, const tcp::endpoint& peer)
      : worker_(worker),
        core_(worker.core()),
        stream_(std::move(socket)),
        buffer_(core_.limits().header_bytes + 1024),
        peer_(peer_text(peer)),
        peer_port_(peer.port()) {}

  ~Session() {
    worker_.withdraw(all_it_, waiting_it_);
    core_.closed();
  }

  // On the worker's thread.
  void start() {
    error_code ignored;
    stream_.socket().non_blocking(true, ignored);  // for read_first_line's look at what has arrived
    core_.opened();
    all_it_ = worker_.enroll(shared_from_this());
    read_request();
  }

  // Ends the connection at once (eviction, shut-down); on the worker's thread.
  void close() {
    if (closed_) return;
    closed_ = true;
    stream_.close();  // the last descriptor of the socket: its close sends the FIN
    if (poll_timer_) poll_timer_->cancel();
    worker_.end_wait(waiting_it_);
    stream_body_.reset();
    auto keep = std::move(self_);  // this may be the last owner: release it last
  }

  // Where the session stands in its worker's list of those waiting for a request.
  std::optional<Worker::SessionList::iterator>& wait_slot() { return waiting_it_; }

 private:
  const ServerLimits& limits() const { return core_.limits(); }

  void new_parser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
    parser_->body_limit(limits().body_bytes);
  }

  void read_request() {
    if (closed_) return;
    new_parser();
    bare_ = false;
    head_request_ = false;
    request_path_.clear();
    worker_.begin_wait(shared_from_this(), waiting_it_);
    stream_.expires_after(limits().request_deadline);
    read_first_line();
  }

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // The request line is looked at before the parser sees it: the parser waits for a
  // whole header block once a line is incomplete, and a bare request line has none.
  void read_first_line() {
    while (buffered().find('\n') == std::string_view::npos && buffer_.size() < buffer_.max_size()) {
      // What has arrived already (a robot's request, usually) is taken at once, without
      // arming the deadline's timer; only a wait for more goes through the stream.
      auto room = buffer_.prepare(std::min<std::size_t>(2048, buffer_.max_size() - buffer_.size()));
      error_code ec;
      std::size_t n = stream_.socket().read_some(room, ec);
      if (ec == asio::error::would_block) return wait_for_first_line();
      if (ec) return on_read_error(ec);
      buffer_.commit(n);
    }
    on_first_line();
  }

  void wait_for_first_line() {
    auto room = buffer_.prepare(std::min<std::size_t>(2048, buffer_.max_size() - buffer_.size()));
    stream_.async_read_some(room, [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->closed_) return;
      self->buffer_.commit(n);
      if (ec) return self->on_read_error(ec);
      self->read_first_line();
    });
  }

  void on_first_line() {
    if (auto line_end = bare_request_line_end(buffered())) return complete_bare_line(*line_end);
    // The library parses from here, reading on as needed; a line too long for the
    // buffer is its header limit.
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(error_code ec, std::size_t) {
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

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void on_body(error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) return on_read_error(ec);
    on_request();
  }

  void on_read_error(const error_code& ec) {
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

  // "GET /path" becomes "GET /path HTTP/1.0" with an empty header block; the rest of
  // the buffer (there should be none) stays after it.
  void complete_bare_line(std::size_t line_end) {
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
    // The buffer holds a whole request head now: the library parses it without reading.
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_request() {
    worker_.end_wait(waiting_it_);
    stream_.expires_never();
    auto message = parser_->release();
    HttpRequest request;
    request.method = std::string{message.method_string()};
    head_request_ = message.method() == http::verb::head;
    request.target = std::string{message.target()};
    request.version = bare_ ? 10 : message.version();
    request.bare_request_line = bare_;
    for (const auto& field : message) request.headers.add(std::string{field.name_string()}, std::string{field.value()});
    request.peer = peer_;
    request.peer_port = peer_port_;
    request.body = std::move(message.body());
    ++served_;
    keep_alive_ = !bare_ && message.keep_alive() && served_ < limits().requests_per_connection && !core_.stopping();
    http10_keep_alive_ = keep_alive_ && request.version == 10;
    if (!split_target(request.target, request.path, request.query)) return refuse(400);
    request_path_ = request.path;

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

  // An over-limit or malformed request: its 4xx, then the connection closes without
  // reading what else the peer sends (beyond a short linger that lets it see the answer).
  void refuse(int status) {
    worker_.end_wait(waiting_it_);
    keep_alive_ = false;
    self_ = shared_from_this();
    send(error_response(status, request_path_));
  }

  void send(HttpResponse response) {
    auto self = std::move(self_);
    if (closed_) return;
    if (response.stream) return start_stream(std::move(response));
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
    // An answer that fits the socket's send buffer is written at once, whether or not the
    // peer reads: only a larger one needs the deadline (and its timer).
    if (res.body().size() > small_answer_bytes) {
      stream_.expires_after(limits().write_deadline);
    } else {
      stream_.expires_never();
    }
    http::async_write(stream_, res, beast::bind_front_handler(&Session::on_written, shared_from_this()));
  }

  void on_written(error_code ec, std::size_t) {
    answer_.reset();
    if (closed_) return;
    if (ec) return close();
    if (keep_alive_) return read_request();
    finish();
  }

  // Closes after an answer. Bytes the peer sent that were never read would turn the
  // close into a reset, which can destroy the answer in flight: those are read and
  // dropped for a moment first.
  void finish() {
    if (buffer_.size() == 0 && parser_ && parser_->is_done()) return close();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    if (!drain_) drain_ = std::make_unique<std::array<char, 16384>>();
    stream_.expires_after(linger_time);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(*drain_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  // A body sent as it comes (the event stream): the head, then whatever the source has,
  // whenever it wakes us or its poll interval passes, until it ends or the peer goes.
  void start_stream(HttpResponse response) {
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

  void pump() {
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
    stream_.expires_after(limits().write_deadline);
    asio::async_write(stream_, asio::buffer(stream_out_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->close();
      self->pump();
    });
  }

  void finish_stream() {
    stream_body_.reset();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  // A viewer sends nothing more; its close (or reset) ends the stream at once instead of
  // at the next write.
  void watch_peer() {
    stream_.socket().async_read_some(asio::buffer(peek_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->watch_peer();
    });
  }

  Worker& worker_;
  ServerCore& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> answer_;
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

  Worker::SessionList::iterator all_it_;
  std::optional<Worker::SessionList::iterator> waiting_it_;
};

bool Worker::evict_longest_waiting() {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    auto victim = it->lock();
    if (!victim) continue;  // being destroyed: it takes itself off the list
    victim->wait_slot().reset();
    waiting_.erase(it);
    --waiting_count_;
    victim->close();
    return true;
  }
  return false;
}

void Worker::run() {
  work_.emplace(ioc_.get_executor());
  asio::post(ioc_, [this] { accept(); });
  thread_ = std::thread([this] { ioc_.run(); });
}

void Worker::accept() {
  if (core_.stopping()) return;
  acceptor_.async_accept(peer_, [this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Worker::pause_accepting(std::chrono::milliseconds pause) {
  accept_timer_.expires_after(pause);
  accept_timer_.async_wait([this](const error_code& ec) {
    if (!ec) accept();
  });
}

void Worker::on_accept(const error_code& ec, tcp::socket socket) {
  if (core_.stopping() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (descriptors_ran_out(ec)) {
      // The pending connection stays in the backlog, so accepting again at once would
      // spin. Make room by closing the connection that has waited longest and accept
      // again; with none to close, wait before trying again.
      core_.note_exhaustion();
      if (evict_longest_waiting()) return accept();
      // Another worker's close takes a moment to run.
      if (core_.evict_elsewhere(*this)) return pause_accepting(std::chrono::milliseconds(1));
      return pause_accepting(std::chrono::milliseconds(100));
    }
    return pause_accepting(std::chrono::milliseconds(10));
  }
  if (core_.open_count() >= core_.connection_cap() && !evict_longest_waiting() && !core_.evict_elsewhere(*this)) {
    error_code ignored;
    asio::write(socket, asio::buffer(busy_answer), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    return accept();
  }
  std::make_shared<Session>(*this, std::move(socket), peer_)->start();
  accept();
}

void Worker::close_all() {
  error_code ec;
  acceptor_.close(ec);
  accept_timer_.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (auto& weak : all_) {
    if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) session->close();
}

void Worker::stop_and_join() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

void ServerCore::note_exhaustion() {
  std::lock_guard lock{note_mutex_};
  auto now = std::chrono::steady_clock::now();
  if (now - last_note_ < std::chrono::seconds(10)) return;
  last_note_ = now;
  std::cerr << "rover-web: out of file descriptors with " << open_count()
            << " connections open; closing the ones waiting longest for their request\n";
}

bool ServerCore::evict_elsewhere(const Worker& asking) {
  Worker* chosen = nullptr;
  std::size_t most = 0;
  for (auto& worker : workers_) {
    if (worker.get() != &asking && worker->waiting_count() > most) {
      chosen = worker.get();
      most = worker->waiting_count();
    }
  }
  if (!chosen) return false;
  chosen->post([chosen] { chosen->evict_longest_waiting(); });
  return true;
}

void ServerCore::fit_cap_to_descriptors() {
  // Room for every connection the cap allows, if the hard limit permits it; else a
  // lower cap, so that connections alone never use up the descriptors.
  connection_cap_ = limits_.max_connections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(limits_.max_connections + spare_descriptors);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= wanted) return;
  std::size_t room = limit.rlim_cur > 2 * spare_descriptors ? limit.rlim_cur - spare_descriptors : limit.rlim_cur / 2;
  connection_cap_ = std::max<std::size_t>(room, 1);
  std::cerr << "rover-web: at most " << connection_cap_ << " connections, not " << limits_.max_connections
            << ": the descriptor limit is " << limit.rlim_cur << " (ulimit -n)\n";
}

int ServerCore::start(const std::string& host, int port) {
  if (started_) return -1;
  for (int i = 0; i < thread_count_; ++i) workers_.push_back(std::make_unique<Worker>(*this));
  error_code ec;
  asio::io_context resolving;
  tcp::resolver resolver{resolving};
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return -1;
  tcp::endpoint endpoint = found.begin()->endpoint();
  tcp::acceptor& first = workers_.front()->acceptor();
  first.open(endpoint.protocol(), ec);
  if (ec) return -1;
  // Reuse of the address, but not of the port: a second rover-web on the same port must
  // fail to start instead of taking half of the robots' requests.
  first.set_option(tcp::acceptor::reuse_address(true), ec);
  first.bind(endpoint, ec);
  if (!ec) first.listen(accept_backlog, ec);
  if (ec) {
    first.close(ec);
    return -1;
  }
  int bound = first.local_endpoint(ec).port();
  // Every worker accepts from the same listening socket, each through its own descriptor.
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    int copy = ::dup(first.native_handle());
    if (copy < 0) return -1;
    workers_[i]->acceptor().assign(endpoint.protocol(), copy, ec);
    if (ec) return -1;
  }
  fit_cap_to_descriptors();
  started_ = true;
  for (auto& worker : workers_) worker->run();
  return bound;
}

void ServerCore::shut_down() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  for (auto& worker : workers_) worker->post([w = worker.get()] { w->close_all(); });
  {
    std::unique_lock lock{gone_mutex_};
    gone_.wait_for(lock, shutdown_grace, [this] { return open_ == 0; });
  }
  {
    std::unique_lock lock{gate_->mutex};
    gate_->open = false;
  }
  for (auto& worker : workers_) worker->stop_and_join();
}

ServerCore::~ServerCore() { shut_down(); }

HttpServer::HttpServer(const HttpRouter& router, ServerLimits limits, int threads)
    : core_(std::make_shared<ServerCore>(router, limits, threads)) {}

HttpServer::~HttpServer() { shut_down(); }

int HttpServer::start(const std::string& host, int port) { return core_->start(host, port); }

void HttpServer::shut_down() { core_->shut_down(); }

std::size_t HttpServer::open_connections() const { return core_->open_count(); }

}  // namespace rover::web
