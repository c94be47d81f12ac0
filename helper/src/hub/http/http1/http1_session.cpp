#include "hub/http/http1/http1_session.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "hub/http/connection/would_block.h"

#include "hub/routes/fixed_reply.h"

namespace orvani::hub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t BODY_READ_SIZE = 16 * 1024;

// A shared body up to this size is copied behind the reply head (see
// write_reply_now); a larger one, a log snapshot, is sent from where it is.
constexpr std::size_t COPIED_SHARED_BODY = 4096;

// What a reply carries besides itself: its Connection field, and whether its
// body is sent (not for HEAD).
struct Framing {
  ConnectionHeader connection;
  bool with_body;
};

// The reply to the request `parser` read, after which the connection stays
// (`keep_alive`) or ends.
Framing framing_for(const RequestParser& parser, bool keep_alive) {
  return {connection_header(keep_alive, parser.version), parser.verb != http::verb::head};
}

// The HTTP layer's own answer to a malformed request: the connection ends.
constexpr Framing PROTOCOL_ERROR_FRAMING{ConnectionHeader::Close, true};

// What is left of a reply that the socket did not take at once: the rest of
// the head (and of a body of its own), then the rest of a shared body, which
// is kept by reference rather than copied for each slow client.
struct ReplyRest {
  std::string bytes;
  std::shared_ptr<const std::string> shared;
  std::size_t shared_from = 0;

  bool empty() const { return bytes.empty() && !shared; }
};

auto token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Route work as a task of its own, for the executor it may block: it owns
// the body and the permit, which goes back when it ends; `pending` lives in
// the frame that waits for it. What the work throws reaches that frame.
asio::awaitable<Reply> run_route_work(Pending& pending, Body body, RouteWorkLimit::Permit permit) {
  (void)permit;
  co_return pending.finish(std::move(body));
}

// One HTTP/1 connection, from the bytes that told it from HTTP/2 on.
//
// A connection waiting for a client is no coroutine: just this object and the
// socket's pending read into the object's small waiting buffer, with no read
// buffer. When bytes come the handler serves every request that is complete
// in them, has no body, needs no route work and whose reply the socket takes
// at once, then waits again: no allocation, no coroutine and no deadline of
// its own per request on that path (Deadlines::serving), and a read that
// emptied the socket lets the next wait go without re-registering it
// (read_when_readable). Anything else (a head that needs more reads, a body,
// route work, a 100 Continue, a reply the socket does not take at once) is
// served by a coroutine, `serve_slowly`, which hands the connection back to
// the waiting state when the buffer is empty. Route work runs where it may
// block (ServerState::route_work_executor) while the coroutine waits for it.
// Both paths serve a request by the same steps: its route (route_head, or
// route_whole for one read whole), its reply, write_reply_now.
//
// Owned by the handler of whatever it waits for (a std::unique_ptr that moves
// from handler to handler); used by one of them at a time.
class Http1Connection {
 public:
  Http1Connection(Connection connection, ReadBuffer received, const Routes& routes)
      : connection_(std::move(connection)),
        socket_(connection_.socket()),
        buffer_(std::move(received)),
        state_(connection_.state()),
        options_(connection_.options()),
        routes_(routes) {}
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Serves the bytes the connection was made with.
  static void start(std::unique_ptr<Http1Connection> self) {
    const Tick read = self->state_.clock.now();
    const Next next = self->serve_buffered_or_close(read);
    continue_with(std::move(self), next, read);
  }

 private:
  enum class Next { Wait, Slowly, Close };
  enum class Reading { Head, Body };

  static void wait(std::unique_ptr<Http1Connection> self) {
    Http1Connection& c = *self;
    c.connection_.read_when_readable(asio::buffer(c.waiting_read_),
                                     [self = std::move(self)](const error_code& ec, std::size_t n) mutable {
                                       on_read(std::move(self), ec, n);
                                     });
  }

  // The first bytes of a request came (`n` in waiting_read_), or the wait
  // failed.
  static void on_read(std::unique_ptr<Http1Connection> self, const error_code& ec, std::size_t n);
  // Serves the buffered requests that need no waiting; what comes next.
  // `read`: the clock's time when the bytes were read (TickClock::now()),
  // which stands for the time they are answered too: one reading of the
  // clock per read.
  Next serve_buffered(Tick read);
  // serve_buffered, or Close for whatever a request's handling threw (out
  // of memory, say): that ends this connection only, as it does on the
  // coroutine path through co_spawn.
  Next serve_buffered_or_close(Tick read) noexcept {
    try {
      return serve_buffered(read);
    } catch (...) {
      return Next::Close;
    }
  }
  // Acts on `next`; for Wait, the last reply went out at `answered`.
  static void continue_with(std::unique_ptr<Http1Connection> self, Next next, Tick answered);

  // The coroutine path: serves requests until the buffer is empty (Wait) or
  // the connection is to end (Close). Not inlined into continue_with: there
  // GCC 12 takes the frame's own operator delete for a mismatch with its
  // operator new (-Wmismatched-new-delete), wrongly.
  [[gnu::noinline]] asio::awaitable<Next> serve_slowly();

  // A request begins: its head's time runs from now unless it already does
  // (from its first byte, read before the session).
  void begin_head() {
    if (!head_deadline_set_) connection_.deadlines().receiving();
    head_deadline_set_ = true;
  }
  // The head is in: the connection is no longer closed for room, and the
  // next request's head gets a deadline of its own. Routes it.
  Decision route_head(const RequestParser& parser) {
    connection_.deadlines().routed();
    head_deadline_set_ = false;
    return routes_.route(parser.head);
  }
  // route_head for a request read whole that is answered now, with no wait.
  Decision route_whole(const RequestParser& parser, Tick read) {
    connection_.deadlines().serving(read);
    head_deadline_set_ = false;
    return routes_.route(parser.head);
  }
  // True when `decision` is route work that wants a body still to come.
  static bool wants_body(const RequestParser& parser, const Decision& decision) {
    const Pending* pending = std::get_if<Pending>(&decision);
    return pending != nullptr && pending->wants_body && !parser.is_done();
  }
  // Reads until `parser` has a whole request head or, eager, a whole message.
  asio::awaitable<error_code> read_until_parsed(RequestParser& parser, Reading reading);
  // Reads the rest of the body into `kept`, or drops it when that is null.
  asio::awaitable<error_code> read_body(RequestParser& parser, std::string* kept);
  // The route's reply to a request it takes only with its body: asks for the
  // body when the client waits for "100 Continue", reads it and runs `pending`.
  // Nothing when the interim reply cannot be written. A body that cannot be
  // read is handed to the route as the failure and ends the connection.
  asio::awaitable<std::optional<Reply>> answer_with_body(RequestParser& parser, Pending& pending, bool& keep_alive);
  // Serialises the status line, the fields and (as `framing` says) the body,
  // and writes what the socket takes at once. True when some is left: it is
  // then in `rest`. `ec` is set on a failure.
  bool write_reply_now(const Reply& reply, Framing framing, ReplyRest& rest, error_code& ec);
  // write_reply_now, then the rest.
  asio::awaitable<error_code> write_reply(const Reply& reply, Framing framing);
  // Runs the route's work under a permit of the service-wide bound, on the
  // route work's executor; 503 when none is left. No deadline while it runs:
  // a process call or a file read takes as long as it takes.
  asio::awaitable<Reply> finish(Pending& pending, Body body);
  // Writes `rest`, with a deadline for each step of progress.
  asio::awaitable<error_code> write_rest(ReplyRest rest);
  // Waits for the next request; the last reply went out at `answered`.
  void idle(Tick answered);

  Connection connection_;
  asio::ip::tcp::socket& socket_;  // the connection's, for the coroutine path's waits and writes
  ReadBuffer buffer_;
  ServerState& state_;
  const ServerOptions& options_;
  const Routes& routes_;
  ReplyRest pending_rest_;  // a reply's end for serve_slowly to write first
  bool close_after_rest_ = false;
  bool head_deadline_set_ = true;  // the next head's deadline runs (it started with its first byte)
  std::array<char, Connection::WAITING_READ_SIZE> waiting_read_;  // a longer head is read on into buffer_
};

void Http1Connection::on_read(std::unique_ptr<Http1Connection> self, const error_code& ec, std::size_t n) {
  // Closed (also in the middle of a request: nothing to answer), failed, or
  // shut down at its deadline: `self` closes it.
  if (ec) return;
  Http1Connection& c = *self;
  // The connection waits only with nothing buffered: these are a head's first bytes.
  c.buffer_.commit(asio::buffer_copy(c.buffer_.prepare(n), asio::buffer(c.waiting_read_.data(), n)));
  const Tick read = c.state_.clock.now();
  const Next next = c.serve_buffered_or_close(read);
  continue_with(std::move(self), next, read);
}

void Http1Connection::continue_with(std::unique_ptr<Http1Connection> self, Next next, Tick answered) {
  switch (next) {
    case Next::Wait:
      self->idle(answered);
      return wait(std::move(self));
    case Next::Close:
      return;  // `self` closes it
    case Next::Slowly: {
      Http1Connection& c = *self;
      asio::co_spawn(c.socket_.get_executor(), c.serve_slowly(),
                     [self = std::move(self)](std::exception_ptr error, Next then) mutable {
                       const Tick now = self->state_.clock.now();
                       continue_with(std::move(self), error ? Next::Close : then, now);
                     });
      return;
    }
  }
}

Http1Connection::Next Http1Connection::serve_buffered(Tick read) {
  while (buffer_.size() != 0) {
    RequestParser parser(options_.max_body);
    error_code ec;
    // The head only, and nothing consumed unless it is served here: a head
    // that is not complete, a body, a malformed request or one that needs
    // route work go to serve_slowly, which parses the request again from the
    // start, the head's time running from now (from its first byte: it came
    // with this read, or it is a pipelined request's).
    const std::size_t used = parser.put(buffer_.data(), ec);
    if (ec || !parser.is_done()) {
      begin_head();
      return Next::Slowly;
    }
    const bool keep_alive = parser.keep_alive();
    Decision decision = route_whole(parser, read);
    if (std::holds_alternative<Pending>(decision)) {
      begin_head();
      return Next::Slowly;
    }
    buffer_.consume(used);
    const Reply& reply = std::get<Reply>(decision);
    ReplyRest rest;
    const bool partly = write_reply_now(reply, framing_for(parser, keep_alive), rest, ec);
    if (ec) return Next::Close;
    if (partly) {
      // The coroutine path writes the rest first; the request is done.
      pending_rest_ = std::move(rest);
      close_after_rest_ = !keep_alive;
      return Next::Slowly;
    }
    if (!keep_alive) return Next::Close;
  }
  return Next::Wait;
}

void Http1Connection::idle(Tick answered) {
  connection_.deadlines().idle(answered);
  buffer_.shrink_to_fit();
  head_deadline_set_ = false;
}

asio::awaitable<Http1Connection::Next> Http1Connection::serve_slowly() {
  if (!pending_rest_.empty()) {
    const error_code ec = co_await write_rest(std::move(pending_rest_));
    pending_rest_ = ReplyRest();
    if (ec || close_after_rest_) co_return Next::Close;
  }
  while (buffer_.size() != 0) {
    begin_head();
    RequestParser parser(options_.max_body);
    if (const error_code ec = co_await read_until_parsed(parser, Reading::Head)) {
      if (is_malformed(ec)) co_await write_reply(protocol_error_reply(ec), PROTOCOL_ERROR_FRAMING);
      co_return Next::Close;
    }
    bool keep_alive = parser.keep_alive();
    Decision decision = route_head(parser);
    if (wants_body(parser, decision)) {
      std::optional<Reply> answered = co_await answer_with_body(parser, std::get<Pending>(decision), keep_alive);
      if (!answered) co_return Next::Close;
      decision = std::move(*answered);
    } else if (Pending* pending = std::get_if<Pending>(&decision)) {
      Body none;  // or all there is
      decision = co_await finish(*pending, std::move(none));
    }
    Reply& reply = std::get<Reply>(decision);

    // A body nobody wants is skipped so that the next request can be read.
    // A client waiting for "100 Continue" would never send it: close instead.
    if (!parser.is_done() && keep_alive) {
      if (parser.expects_continue) {
        keep_alive = false;
      } else if (const error_code body_error = co_await read_body(parser, nullptr)) {
        if (!is_malformed(body_error)) co_return Next::Close;
        reply = protocol_error_reply(body_error);  // over max_body, or framing over its limit
        keep_alive = false;
      }
    }

    const error_code ec = co_await write_reply(reply, framing_for(parser, keep_alive));
    if (ec || !keep_alive) co_return Next::Close;
  }
  co_return Next::Wait;
}

asio::awaitable<error_code> Http1Connection::read_until_parsed(RequestParser& parser, Reading reading) {
  error_code ec;
  while (!parse_buffered(buffer_, parser, ec)) {
    if (reading == Reading::Body) {
      // The parser takes body bytes as they come; what it leaves in the
      // buffer is framing that it needs whole: a chunk-size line (with its
      // extensions) or the trailer section. Neither may grow past a head's
      // limit, or a client could make the buffer as large as it likes. (A
      // head is held to that limit by the parser itself.)
      if (buffer_.size() >= HTTP1_HEADER_LIMIT) co_return http::error::bad_chunk;
      // Nothing has reached a route yet: the connection may be closed to
      // make room at the cap, as one still sending its head may. A head's
      // time runs from its first byte instead.
      connection_.deadlines().receiving();  // from the last progress
    }
    const std::size_t read_size = reading == Reading::Head ? head_read_size(buffer_) : BODY_READ_SIZE;
    const std::size_t n = connection_.read_now(buffer_.prepare(read_size), ec);
    if (would_block(ec)) {
      co_await socket_.async_wait(asio::socket_base::wait_read, token(ec));
      if (!ec) continue;
    }
    if (ec) co_return read_error(ec, parser);
    buffer_.commit(n);
  }
  co_return ec;
}

asio::awaitable<error_code> Http1Connection::read_body(RequestParser& parser, std::string* kept) {
  parser.body_sink = kept;
  parser.eager(true);
  const error_code ec = co_await read_until_parsed(parser, Reading::Body);
  parser.body_sink = nullptr;
  co_return ec;
}

asio::awaitable<std::optional<Reply>> Http1Connection::answer_with_body(RequestParser& parser, Pending& pending,
                                                                         bool& keep_alive) {
  if (!parser.is_done() && parser.expects_continue) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(CONTINUE), token(ec));
    if (ec) co_return std::nullopt;
  }
  std::string body;
  if (const error_code ec = co_await read_body(parser, &body)) {
    keep_alive = false;
    if (ec == http::error::body_limit) co_return protocol_error_reply(ec);
    // A body that its client broke off never reaches the route: a start
    // must not run for a request nobody finished (nor is anyone left to
    // answer). A malformed one is the route's to answer.
    if (!is_malformed(ec)) co_return std::nullopt;
    // A named value: GCC 12 frees a temporary in a co_await twice.
    Body failure = BodyReadError{ec.message()};
    co_return co_await finish(pending, std::move(failure));
  }
  Body whole = std::move(body);
  co_return co_await finish(pending, std::move(whole));
}

asio::awaitable<Reply> Http1Connection::finish(Pending& pending, Body body) {
  auto permit = state_.route_work.try_acquire();
  if (!permit) co_return fixed_reply(FixedReply::Busy);
  connection_.deadlines().working();
  co_return co_await asio::co_spawn(state_.route_work_on(socket_.get_executor()),
                                    run_route_work(pending, std::move(body), std::move(*permit)), asio::use_awaitable);
}

bool Http1Connection::write_reply_now(const Reply& reply, Framing framing, ReplyRest& rest, error_code& ec) {
  std::string fallback;  // for a thread with no worker's caches installed
  std::string& bytes = ThreadCaches::reply_scratch(fallback);
  write_head(bytes, reply, framing.connection);
  // A shared body is sent from where it is, unless it is small: then it is
  // copied behind the head, and the reply goes out as one buffer, for which
  // the system's send takes no vector to copy in and check.
  const bool shared = framing.with_body && reply.shared_body && reply.shared_body->size() > COPIED_SHARED_BODY;
  if (framing.with_body && !shared) bytes += reply.body_view();
  const std::string_view shared_body = shared ? std::string_view(*reply.shared_body) : std::string_view();
  // What the socket takes at once (for a small reply usually all of it) is
  // written directly, which saves the scheduler round trip of an asynchronous
  // write. The socket is in non-blocking mode: "would block" is no error here.
  const std::size_t written =
      shared ? connection_.write_now(std::array{asio::const_buffer(asio::buffer(bytes)), asio::buffer(shared_body)}, ec)
             : connection_.write_now(asio::buffer(bytes), ec);
  if (ec || written == bytes.size() + shared_body.size()) return false;
  if (written < bytes.size()) rest.bytes.assign(bytes, written);
  if (shared) {
    rest.shared = reply.shared_body;
    rest.shared_from = written > bytes.size() ? written - bytes.size() : 0;
  }
  return true;
}

asio::awaitable<error_code> Http1Connection::write_reply(const Reply& reply, Framing framing) {
  ReplyRest rest;
  error_code ec;
  if (write_reply_now(reply, framing, rest, ec) && !ec) ec = co_await write_rest(std::move(rest));
  co_return ec;
}

asio::awaitable<error_code> Http1Connection::write_rest(ReplyRest rest) {
  error_code ec;
  const std::string_view shared = rest.shared ? std::string_view(*rest.shared) : std::string_view();
  for (std::string_view left : {std::string_view(rest.bytes), shared.substr(std::min(rest.shared_from, shared.size()))}) {
    while (!left.empty() && !ec) {
      connection_.deadlines().writing();  // from the last progress
      left.remove_prefix(co_await socket_.async_write_some(asio::buffer(left), token(ec)));
    }
  }
  co_return ec;
}

}  // namespace

void start_http1(Connection connection, ReadBuffer received, const Routes& routes) {
  Http1Connection::start(std::make_unique<Http1Connection>(std::move(connection), std::move(received), routes));
}

}  // namespace orvani::hub
