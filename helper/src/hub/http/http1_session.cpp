#include "hub/http/http1_session.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "hub/http/connection.h"
#include "hub/http/fixed_reply.h"
#include "hub/http/http2_session.h"
#include "hub/http/http_date.h"
#include "hub/http/would_block.h"

namespace orvani::hub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t BODY_READ_SIZE = 16 * 1024;

using boost::beast::string_view;  // Beast's own, not std::string_view, in Boost 1.74

std::string_view std_view(string_view text) { return {text.data(), text.size()}; }

// Beast's HTTP/1 grammar and limits, keeping only what the session and the
// route table use: no field container (Beast's would allocate per field and
// keep an index), the head read straight into a RequestHead, the body appended
// where `body_sink` points. One per request; used by one coroutine at a time.
class RequestParser final : public http::basic_parser<true> {
 public:
  // A Content-Length over `max_body` fails the head, a chunked body fails
  // when it crosses it (http::error::body_limit).
  explicit RequestParser(std::uint64_t max_body) {
    header_limit(HTTP1_HEADER_LIMIT);
    body_limit(max_body);
  }

  RequestHead head;
  http::verb verb = http::verb::unknown;
  int version = 11;
  bool expects_continue = false;  // the first Expect field is "100-continue"
  std::string* body_sink = nullptr;  // where body bytes go; null: they are dropped

 private:
  void on_request_impl(http::verb method, string_view method_string, string_view target, int version_number,
                       error_code&) override {
    verb = method;
    head.method = std_view(method_string);
    head.target = std_view(target);
    version = version_number;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}

  // Beast has already matched the name against its table of known fields.
  void on_field_impl(http::field name, string_view name_string, string_view value, error_code&) override {
    switch (name) {
      case http::field::content_type:
        head.keep_field(HeadField::ContentType, std_view(value));
        break;
      case http::field::host:
        head.keep_field(HeadField::Host, std_view(value));
        break;
      case http::field::origin:
        head.keep_field(HeadField::Origin, std_view(value));
        break;
      case http::field::expect:  // the first one counts
        if (!seen_expect_) expects_continue = boost::beast::iequals(value, "100-continue");
        seen_expect_ = true;
        break;
      case http::field::unknown:  // Beast has no enumerator for Sec-Fetch-Site
        if (boost::beast::iequals(name_string, "Sec-Fetch-Site")) {
          head.keep_field(HeadField::SecFetchSite, std_view(value));
        }
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override {
    if (body_sink != nullptr) body_sink->append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override {
    return on_body_impl(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  bool seen_expect_ = false;
};

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

enum class ConnectionHeader { None, KeepAlive, Close };

// What is left of a reply that the socket did not take at once: the rest of
// the head (and of a body of its own), then the rest of a shared body, which
// is kept by reference rather than copied for each slow client.
struct ReplyRest {
  std::string bytes;
  std::shared_ptr<const std::string> shared;
  std::size_t shared_from = 0;

  bool empty() const { return bytes.empty() && !shared; }
};

// Serialises the status line and header fields of `reply` into `out`.
void write_head(std::string& out, const Reply& reply, ConnectionHeader connection) {
  out.clear();
  out += "HTTP/1.1 ";
  append_number(out, reply.status);
  out += ' ';
  out += http::obsolete_reason(http::int_to_status(reply.status));
  out += "\r\nDate: ";
  out += current_http_date();
  out += "\r\nContent-Length: ";
  append_number(out, reply.body_view().size());
  if (!reply.content_type.empty()) {
    out += "\r\nContent-Type: ";
    out += reply.content_type;
  }
  if (connection == ConnectionHeader::KeepAlive) out += "\r\nConnection: keep-alive";
  if (connection == ConnectionHeader::Close) out += "\r\nConnection: close";
  out += "\r\n\r\n";
}

// The HTTP layer's own answer to a request it cannot parse.
Reply protocol_error_reply(const error_code& ec) {
  if (ec == http::error::header_limit) return fixed_reply(FixedReply::HeaderFieldsTooLarge);
  if (ec == http::error::body_limit) return fixed_reply(FixedReply::PayloadTooLarge);
  return fixed_reply(FixedReply::BadRequest);
}

// True for the parser's own errors, which get an answer; false for a client
// that closed before or in the middle of a request, and for socket errors.
bool is_malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Feeds what `buffer` holds to `parser`, consuming what it used. False when
// the parser needs more bytes than the buffer has (the header section or the
// body is incomplete); true when it reached its goal (the end of the header,
// or with eager parsing the end of the message) or failed (`ec` says why).
//
// The session reads with the socket's own read_some and feeds Beast's parser
// itself: Beast's composed read operations wrap each read in several layers of
// handlers and type-erased executors, which cost more than the parse itself
// for a short request.
bool parse_buffered(ReadBuffer& buffer, RequestParser& parser, error_code& ec) {
  ec = {};
  if (parser.is_done()) return true;
  while (buffer.size() != 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec || parser.is_done() || (parser.is_header_done() && !parser.eager())) return true;
    if (used == 0) return false;
  }
  return false;
}

// A read that failed before the parser was done, as Beast's read operations
// report it: end_of_stream when the client closed before a request began,
// partial_message when it closed in the middle of one.
error_code read_error(const error_code& ec, const RequestParser& parser) {
  if (ec != asio::error::eof) return ec;
  return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
}

auto token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// How much to read into `buffer` for a head: what fits into its block, so
// that a partial head does not make it grow, or a block more once it is full.
std::size_t head_read_size(const ReadBuffer& buffer) {
  return buffer.size() < READ_BLOCK ? READ_BLOCK - buffer.size() : READ_BLOCK;
}

// One HTTP/1 connection, from its first byte on (it also tells HTTP/2 by
// prior knowledge from HTTP/1 and hands the former over).
//
// A connection waiting for a client is no coroutine: just this object and the
// socket's pending wait (async_wait, a zero-byte receive on Windows), with no
// read buffer. When the socket is readable the handler reads what it has
// without blocking and serves every request that is complete in the buffer,
// has no body and whose reply the socket takes at once, then waits again:
// no allocation and no coroutine per request on that path. Anything else (a
// head that needs more reads, a body, a 100 Continue, a reply the socket
// does not take at once) is served by a coroutine, `serve_slowly`, which
// hands the connection back to the waiting state when the buffer is empty.
//
// Owned by the handler of whatever it waits for (a std::unique_ptr that moves
// from handler to handler); used by one of them at a time.
class Http1Connection {
 public:
  Http1Connection(asio::ip::tcp::socket socket, std::unique_ptr<ConnectionSlot> slot, ServerState& state,
                  const Routes& routes)
      : socket_(std::move(socket)),
        slot_(std::move(slot)),
        state_(state),
        table_(slot_->table()),
        options_(table_.options()),
        routes_(routes) {}
  ~Http1Connection() { close(); }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  static void start(std::unique_ptr<Http1Connection> self) {
    error_code ignored;
    self->socket_.non_blocking(true, ignored);
    wait(std::move(self));
  }

 private:
  enum class Next { Wait, Slowly, Close };

  static void wait(std::unique_ptr<Http1Connection> self) {
    auto& socket = self->socket_;
    socket.async_wait(asio::socket_base::wait_read,
                      [self = std::move(self)](const error_code& ec) mutable { on_readable(std::move(self), ec); });
  }

  static void on_readable(std::unique_ptr<Http1Connection> self, const error_code& wait_error);
  // Hands the connection to the HTTP/2 session with the bytes read so far.
  static void hand_to_http2(std::unique_ptr<Http1Connection> self);
  // Serves the buffered requests that need no waiting; what comes next.
  Next serve_buffered();
  static void continue_with(std::unique_ptr<Http1Connection> self, Next next);

  // The coroutine path: serves requests until the buffer is empty (Wait) or
  // the connection is to end (Close).
  asio::awaitable<Next> serve_slowly();
  // Reads until `parser` has a whole request head (or, eager, a whole message).
  asio::awaitable<error_code> read(RequestParser& parser, std::size_t read_size);
  // Reads the rest of the body into `kept`, or drops it when that is null.
  asio::awaitable<error_code> read_body(RequestParser& parser, std::string* kept);
  // The route's reply to a request it takes only with its body: asks for the
  // body when the client waits for "100 Continue", reads it and runs `pending`.
  // Nothing when the interim reply cannot be written. A body that cannot be
  // read is handed to the route as the failure and ends the connection.
  asio::awaitable<std::optional<Reply>> answer_with_body(RequestParser& parser, Pending& pending, bool& keep_alive);
  // Serialises the status line, the fields and (unless `with_body` is false)
  // the body, and writes what the socket takes at once. True when some is
  // left: it is then in `rest`. `ec` is set on a failure.
  bool write_reply_now(const Reply& reply, ConnectionHeader connection, bool with_body, ReplyRest& rest,
                       error_code& ec);
  // Runs the route's work under a permit of the service-wide bound; 503 when
  // none is left. No deadline while it runs: a process call or a file read
  // takes as long as it takes.
  Reply finish(Pending& pending, Body body);
  // Writes `rest`, with a deadline for each step of progress.
  asio::awaitable<error_code> write_rest(ReplyRest rest);
  void idle();
  void close();

  asio::ip::tcp::socket socket_;
  ReadBuffer buffer_;
  std::unique_ptr<ConnectionSlot> slot_;  // null once handed to HTTP/2
  ServerState& state_;
  ConnectionTable& table_;
  const ServerOptions& options_;
  const Routes& routes_;
  ReplyRest pending_rest_;  // a reply's end for serve_slowly to write first
  bool close_after_rest_ = false;
  bool detecting_ = true;     // no byte has told HTTP/1 from HTTP/2 yet
  bool deadline_set_ = true;  // the next head's deadline is set (it started with its first byte)
  bool closed_ = false;
};

ConnectionHeader connection_header(bool keep_alive, int version) {
  if (!keep_alive) return ConnectionHeader::Close;
  return version == 10 ? ConnectionHeader::KeepAlive : ConnectionHeader::None;
}

void Http1Connection::on_readable(std::unique_ptr<Http1Connection> self, const error_code& wait_error) {
  Http1Connection& c = *self;
  if (wait_error || c.closed_) return;  // `self` closes it
  error_code ec;
  const bool first_byte = c.buffer_.size() == 0;
  const std::size_t n = c.socket_.read_some(c.buffer_.prepare(head_read_size(c.buffer_)), ec);
  if (would_block(ec)) return wait(std::move(self));
  if (ec) return;  // closed, also in the middle of a request: nothing to answer
  c.buffer_.commit(n);
  if (first_byte) c.slot_->receiving_until(c.state_.clock.after(c.options_.request_timeout));  // the head's time starts
  if (c.detecting_) {
    const auto data = c.buffer_.cdata();
    switch (match_preface({static_cast<const char*>(data.data()), data.size()})) {
      case PrefaceMatch::NeedMore:
        return wait(std::move(self));
      case PrefaceMatch::Http2:
        return hand_to_http2(std::move(self));
      case PrefaceMatch::Http1:
        c.detecting_ = false;
        break;
    }
  }
  c.deadline_set_ = true;
  Next next = Next::Close;
  try {
    next = c.serve_buffered();
  } catch (...) {
    // Whatever a request's handling threw (out of memory, say) ends this
    // connection only; the coroutine path gets the same from co_spawn.
  }
  continue_with(std::move(self), next);
}

void Http1Connection::hand_to_http2(std::unique_ptr<Http1Connection> self) {
  const auto data = self->buffer_.cdata();
  std::string already_read(static_cast<const char*>(data.data()), data.size());
  ConnectionStrand strand = asio::make_strand(self->socket_.get_executor());
  ConnectionSlot& slot = *self->slot_;
  // The slot outlives the session: the completion handler owns it.
  asio::co_spawn(strand,
                 serve_http2(std::move(self->socket_), strand, std::move(already_read), slot, self->state_,
                             self->routes_),
                 [slot = std::move(self->slot_)](std::exception_ptr) {});
}

void Http1Connection::continue_with(std::unique_ptr<Http1Connection> self, Next next) {
  switch (next) {
    case Next::Wait:
      self->idle();
      return wait(std::move(self));
    case Next::Close:
      return;  // `self` closes it
    case Next::Slowly: {
      Http1Connection& c = *self;
      asio::co_spawn(c.socket_.get_executor(), c.serve_slowly(),
                     [self = std::move(self)](std::exception_ptr error, Next then) mutable {
                       continue_with(std::move(self), error ? Next::Close : then);
                     });
      return;
    }
  }
}

Http1Connection::Next Http1Connection::serve_buffered() {
  while (buffer_.size() != 0) {
    if (!deadline_set_) slot_->receiving_until(state_.clock.after(options_.request_timeout));  // a pipelined request's
    deadline_set_ = true;
    RequestParser parser(options_.max_body);
    error_code ec;
    // The head only, and nothing consumed unless it is served here: a head
    // that is not complete, a body or a malformed request go to serve_slowly,
    // which parses the request again from the start.
    const std::size_t used = parser.put(buffer_.data(), ec);
    if (ec || !parser.is_done()) return Next::Slowly;
    buffer_.consume(used);
    slot_->busy_until(state_.clock.after(options_.request_timeout));  // the head is in: no longer closed for room
    const bool keep_alive = parser.keep_alive();
    Decision decision = routes_.route(parser.head);
    Reply reply;
    if (auto* ready = std::get_if<Reply>(&decision)) {
      reply = std::move(*ready);
    } else {
      reply = finish(std::get<Pending>(decision), std::string());
    }
    ReplyRest rest;
    const bool partly = write_reply_now(reply, connection_header(keep_alive, parser.version),
                                        parser.verb != http::verb::head, rest, ec);
    if (ec) return Next::Close;
    if (partly) {
      // The coroutine path writes the rest first; the request is done.
      pending_rest_ = std::move(rest);
      close_after_rest_ = !keep_alive;
      return Next::Slowly;
    }
    if (!keep_alive) return Next::Close;
    deadline_set_ = false;
  }
  return Next::Wait;
}

void Http1Connection::idle() {
  slot_->idle_until(state_.clock.after(options_.idle_timeout));
  buffer_.shrink_to_fit();
  deadline_set_ = false;
}

asio::awaitable<Http1Connection::Next> Http1Connection::serve_slowly() {
  if (!pending_rest_.empty()) {
    const error_code ec = co_await write_rest(std::move(pending_rest_));
    pending_rest_ = ReplyRest();
    if (ec || close_after_rest_) co_return Next::Close;
    deadline_set_ = false;
  }
  while (buffer_.size() != 0) {
    RequestParser parser(options_.max_body);
    error_code ec;
    if (!deadline_set_) slot_->receiving_until(state_.clock.after(options_.request_timeout));
    deadline_set_ = false;
    while (!parse_buffered(buffer_, parser, ec)) {
      const std::size_t n = socket_.read_some(buffer_.prepare(head_read_size(buffer_)), ec);
      if (would_block(ec)) {
        co_await socket_.async_wait(asio::socket_base::wait_read, token(ec));
        if (!ec) continue;
      }
      if (ec) {
        ec = read_error(ec, parser);
        break;
      }
      buffer_.commit(n);
    }
    if (ec) {
      ReplyRest rest;
      if (is_malformed(ec) && write_reply_now(protocol_error_reply(ec), ConnectionHeader::Close, true, rest, ec) &&
          !ec) {
        co_await write_rest(std::move(rest));
      }
      co_return Next::Close;
    }
    bool keep_alive = parser.keep_alive();
    slot_->busy_until(state_.clock.after(options_.request_timeout));  // the head is in: no longer closed for room
    Decision decision = routes_.route(parser.head);
    Reply reply;
    if (auto* ready = std::get_if<Reply>(&decision)) {
      reply = std::move(*ready);
    } else if (auto& pending = std::get<Pending>(decision); !pending.wants_body) {
      reply = finish(pending, std::string());
    } else if (auto answered = co_await answer_with_body(parser, pending, keep_alive)) {
      reply = std::move(*answered);
    } else {
      co_return Next::Close;
    }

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

    ReplyRest rest;
    if (write_reply_now(reply, connection_header(keep_alive, parser.version), parser.verb != http::verb::head, rest,
                        ec) &&
        !ec) {
      ec = co_await write_rest(std::move(rest));
    }
    if (ec || !keep_alive) co_return Next::Close;
  }
  co_return Next::Wait;
}

asio::awaitable<error_code> Http1Connection::read(RequestParser& parser, std::size_t read_size) {
  error_code ec;
  while (!parse_buffered(buffer_, parser, ec)) {
    // The parser takes body bytes as they come; what it leaves in the buffer
    // is framing that it needs whole: a chunk-size line (with its
    // extensions) or the trailer section. Neither may grow past a head's
    // limit, or a client could make the buffer as large as it likes.
    if (buffer_.size() >= HTTP1_HEADER_LIMIT) co_return http::error::bad_chunk;
    // Nothing has reached a route yet: the connection may be closed to make
    // room at the cap, as one still sending its head may.
    slot_->receiving_until(state_.clock.after(options_.request_timeout));  // from the last progress
    const std::size_t n = socket_.read_some(buffer_.prepare(read_size), ec);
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
  const error_code ec = co_await read(parser, BODY_READ_SIZE);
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
    co_return finish(pending, BodyReadError{ec.message()});
  }
  co_return finish(pending, std::move(body));
}

Reply Http1Connection::finish(Pending& pending, Body body) {
  auto permit = state_.route_work.try_acquire();
  if (!permit) return fixed_reply(FixedReply::Busy);
  slot_->busy_until(NO_DEADLINE);
  return pending.finish(std::move(body));
}

bool Http1Connection::write_reply_now(const Reply& reply, ConnectionHeader connection, bool with_body,
                                      ReplyRest& rest, error_code& ec) {
  std::string& bytes = reply_scratch();
  write_head(bytes, reply, connection);
  const bool shared = with_body && reply.shared_body;
  if (with_body && !shared) bytes += reply.body;
  const std::string_view shared_body = shared ? std::string_view(*reply.shared_body) : std::string_view();
  // What the socket takes at once (for a small reply usually all of it) is
  // written directly, which saves the scheduler round trip of an asynchronous
  // write. The socket is in non-blocking mode: "would block" is no error here.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(bytes), asio::buffer(shared_body)};
  std::size_t written = socket_.write_some(buffers, ec);
  if (would_block(ec)) {
    ec = {};
    written = 0;
  }
  if (ec || written == bytes.size() + shared_body.size()) return false;
  if (written < bytes.size()) rest.bytes.assign(bytes, written);
  if (shared) {
    rest.shared = reply.shared_body;
    rest.shared_from = written > bytes.size() ? written - bytes.size() : 0;
  }
  return true;
}

asio::awaitable<error_code> Http1Connection::write_rest(ReplyRest rest) {
  error_code ec;
  const std::string_view shared = rest.shared ? std::string_view(*rest.shared) : std::string_view();
  for (std::string_view left : {std::string_view(rest.bytes), shared.substr(std::min(rest.shared_from, shared.size()))}) {
    while (!left.empty() && !ec) {
      slot_->busy_until(state_.clock.after(options_.request_timeout));  // from the last progress
      left.remove_prefix(co_await socket_.async_write_some(asio::buffer(left), token(ec)));
    }
  }
  co_return ec;
}

void Http1Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (slot_) slot_->leave();  // before the handle can be reused
  if (!socket_.is_open()) return;  // handed to HTTP/2
  error_code ignored;
  // Half-close first so that the reply already written is not lost to a reset.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace

void start_http1(asio::ip::tcp::socket socket, std::unique_ptr<ConnectionSlot> slot, ServerState& state,
                 const Routes& routes) {
  Http1Connection::start(std::make_unique<Http1Connection>(std::move(socket), std::move(slot), state, routes));
}

}  // namespace orvani::hub
