#include "service/hub/http/http1_session.h"

#include <array>
#include <boost/asio/buffer.hpp>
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
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/http/http_date.h"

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
  append_number(out, reply.body.size());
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
  if (ec == http::error::header_limit) return Reply{431, TEXT_PLAIN, "Request Header Fields Too Large"};
  if (ec == http::error::body_limit) return Reply{413, TEXT_PLAIN, "Payload Too Large"};
  return Reply{400, TEXT_PLAIN, "Bad Request"};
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

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// How much to read into `buffer` for a head: what fits into its block, so
// that a partial head does not make it grow, or a block more once it is full.
std::size_t head_read_size(const ReadBuffer& buffer) {
  return buffer.size() < READ_BLOCK ? READ_BLOCK - buffer.size() : READ_BLOCK;
}

// The requests of one connection, one after the other. Used by one coroutine.
//
// The steps of a plain request (reading its head, writing its reply) run in
// `run` itself, not in coroutines of their own: Asio keeps one spare coroutine
// frame per thread, so every nested coroutine on that path would cost a heap
// allocation per request. Bodies and replies the socket does not take at once
// go through the awaitable steps.
//
// Reads wait for readiness first (async_wait, a zero-byte receive on Windows)
// and then take what the socket has without blocking, so that a connection
// waiting for its next request needs no buffer. A reply is serialised into
// the thread's scratch string and written at once; only what the socket does
// not take is copied into the connection.
class Session {
 public:
  Session(asio::ip::tcp::socket& socket, ReadBuffer& buffer, ConnectionSlot& slot, const Routes& routes)
      : socket_(socket), buffer_(buffer), slot_(slot), table_(slot.table()), options_(table_.options()),
        routes_(routes) {}

  asio::awaitable<void> run();

 private:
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
  // left: it is then in rest_. `ec` is set on a failure.
  bool write_reply_now(const Reply& reply, ConnectionHeader connection, bool with_body, error_code& ec);
  // Writes rest_, with a deadline for each step of progress.
  asio::awaitable<error_code> write_rest();
  void close();

  asio::ip::tcp::socket& socket_;
  ReadBuffer& buffer_;
  ConnectionSlot& slot_;
  ConnectionTable& table_;
  const ServerOptions& options_;
  const Routes& routes_;
  std::string rest_;  // the part of a reply the socket did not take at once
};

asio::awaitable<void> Session::run() {
  bool deadline_set = true;  // the first head's, from its first byte
  for (;;) {
    RequestParser parser(options_.max_body);
    error_code ec;
    if (buffer_.size() == 0) {
      slot_.idle_until(table_.after(options_.idle_timeout));
      buffer_.shrink_to_fit();
      co_await socket_.async_wait(asio::socket_base::wait_read, token(ec));
      if (ec) break;
      slot_.busy_until(table_.after(options_.request_timeout));  // the head's time starts with its first byte
    } else if (!deadline_set) {
      slot_.busy_until(table_.after(options_.request_timeout));  // a pipelined request's starts now
    }
    deadline_set = false;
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
      if (is_malformed(ec) && write_reply_now(protocol_error_reply(ec), ConnectionHeader::Close, true, ec) && !ec) {
        co_await write_rest();
      }
      break;
    }
    bool keep_alive = parser.keep_alive();
    Decision decision = routes_.route(parser.head);
    Reply reply;
    if (auto* ready = std::get_if<Reply>(&decision)) {
      reply = std::move(*ready);
    } else if (auto& pending = std::get<Pending>(decision); !pending.wants_body) {
      slot_.busy_until(NO_DEADLINE);  // route work (a process call, a file) takes as long as it takes
      reply = pending.finish(std::string());
    } else if (auto answered = co_await answer_with_body(parser, pending, keep_alive)) {
      reply = std::move(*answered);
    } else {
      break;
    }

    // A body nobody wants is skipped so that the next request can be read.
    // A client waiting for "100 Continue" would never send it: close instead.
    if (!parser.is_done() && keep_alive) {
      if (parser.expects_continue) {
        keep_alive = false;
      } else if (const error_code body_error = co_await read_body(parser, nullptr)) {
        if (body_error != http::error::body_limit) break;
        reply = protocol_error_reply(body_error);
        keep_alive = false;
      }
    }

    const ConnectionHeader connection =
        !keep_alive ? ConnectionHeader::Close
                    : (parser.version == 10 ? ConnectionHeader::KeepAlive : ConnectionHeader::None);
    if (write_reply_now(reply, connection, parser.verb != http::verb::head, ec) && !ec) ec = co_await write_rest();
    if (ec || !keep_alive) break;
  }
  close();
}

asio::awaitable<error_code> Session::read(RequestParser& parser, std::size_t read_size) {
  error_code ec;
  while (!parse_buffered(buffer_, parser, ec)) {
    slot_.busy_until(table_.after(options_.request_timeout));  // from the last progress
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

asio::awaitable<error_code> Session::read_body(RequestParser& parser, std::string* kept) {
  parser.body_sink = kept;
  parser.eager(true);
  const error_code ec = co_await read(parser, BODY_READ_SIZE);
  parser.body_sink = nullptr;
  co_return ec;
}

asio::awaitable<std::optional<Reply>> Session::answer_with_body(RequestParser& parser, Pending& pending,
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
    co_return pending.finish(BodyReadError{ec.message()});
  }
  slot_.busy_until(NO_DEADLINE);
  co_return pending.finish(std::move(body));
}

bool Session::write_reply_now(const Reply& reply, ConnectionHeader connection, bool with_body, error_code& ec) {
  std::string& bytes = reply_scratch();
  write_head(bytes, reply, connection);
  if (with_body) bytes += reply.body;
  // What the socket takes at once (for a small reply usually all of it) is
  // written directly, which saves the scheduler round trip of an asynchronous
  // write. The socket is in non-blocking mode: "would block" is no error here.
  std::size_t written = socket_.write_some(asio::buffer(bytes), ec);
  if (would_block(ec)) {
    ec = {};
    written = 0;
  }
  if (ec || written == bytes.size()) return false;
  rest_.assign(bytes, written);
  return true;
}

asio::awaitable<error_code> Session::write_rest() {
  error_code ec;
  for (std::size_t written = 0; written < rest_.size() && !ec;) {
    slot_.busy_until(table_.after(options_.request_timeout));  // from the last progress
    written += co_await socket_.async_write_some(asio::buffer(std::string_view(rest_).substr(written)), token(ec));
  }
  rest_ = std::string();
  co_return ec;
}

void Session::close() {
  slot_.leave();  // before the handle can be reused
  error_code ignored;
  // Half-close first so that the reply already written is not lost to a reset.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket& socket, ReadBuffer& buffer, ConnectionSlot& slot,
                                  const Routes& routes) {
  Session session(socket, buffer, slot, routes);
  co_await session.run();
}

}  // namespace orvani::hub
