#include "service/hub/http/http1_session.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "service/hub/http/http_date.h"

namespace orvani::hub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t HEAD_READ_SIZE = 4096;
constexpr std::size_t BODY_READ_SIZE = 16 * 1024;

using boost::beast::string_view;  // Beast's own, not std::string_view, in Boost 1.74

std::string_view std_view(string_view text) { return {text.data(), text.size()}; }

// Beast's HTTP/1 grammar and limits, keeping only what the session and the
// route table use: no field container (Beast's would allocate per field and
// keep an index), the head read straight into a RequestHead, the body appended
// where `body_sink` points. One per request; used by one coroutine at a time.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(HTTP1_HEADER_LIMIT);
    // No limit. Not boost::none: Boost 1.74's parser compares a Content-Length
    // with the empty optional as "greater" and refuses every body.
    body_limit(std::numeric_limits<std::uint64_t>::max());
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

  // The first field of each kind counts, in the order received.
  void on_field_impl(http::field name, string_view name_string, string_view value, error_code&) override {
    switch (name) {
      case http::field::content_type:
        if (!head.content_type) head.content_type = std::string(std_view(value));
        break;
      case http::field::host:
        if (!head.host) head.host = std::string(std_view(value));
        break;
      case http::field::origin:
        head.has_origin = true;
        break;
      case http::field::expect:
        if (!seen_expect_) expects_continue = boost::beast::iequals(value, "100-continue");
        seen_expect_ = true;
        break;
      case http::field::unknown:  // Beast has no enumerator for Sec-Fetch-Site
        if (!head.sec_fetch_site && boost::beast::iequals(name_string, "Sec-Fetch-Site")) {
          head.sec_fetch_site = std::string(std_view(value));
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

enum class ConnectionHeader { none, keep_alive, close };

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
  if (connection == ConnectionHeader::keep_alive) out += "\r\nConnection: keep-alive";
  if (connection == ConnectionHeader::close) out += "\r\nConnection: close";
  out += "\r\n\r\n";
}

// The HTTP layer's own answer to a request it cannot parse.
Reply protocol_error_reply(const error_code& ec) {
  if (ec == http::error::header_limit) return Reply{431, "text/plain", "Request Header Fields Too Large"};
  return Reply{400, "text/plain", "Bad Request"};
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
bool parse_buffered(boost::beast::flat_buffer& buffer, RequestParser& parser, error_code& ec) {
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

// Writes what the socket takes at once: for a small reply usually all of it,
// which saves the scheduler round trip an asynchronous write costs. The
// socket is in non-blocking mode; "would block" is not an error here.
std::size_t write_now(asio::ip::tcp::socket& socket, std::string_view bytes, error_code& ec) {
  const std::size_t written = socket.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return written;
}

void close_socket(asio::ip::tcp::socket& socket) {
  error_code ignored;
  // Half-close first so that the reply already written is not lost to a reset.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                  const Routes& routes) {
  const auto token = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
  std::string head_bytes;
  head_bytes.reserve(256);
  {
    error_code ignored;
    socket.non_blocking(true, ignored);
  }

  for (;;) {
    error_code ec;
    RequestParser parser;
    while (!parse_buffered(buffer, parser, ec)) {
      const std::size_t n = co_await socket.async_read_some(buffer.prepare(HEAD_READ_SIZE), token(ec));
      if (ec) {
        ec = read_error(ec, parser);
        break;
      }
      buffer.commit(n);
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        const Reply reply = protocol_error_reply(ec);
        write_head(head_bytes, reply, ConnectionHeader::close);
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_bytes), asio::buffer(reply.body)};
        co_await asio::async_write(socket, buffers, token(ec));
      }
      break;
    }

    const bool is_head = parser.verb == http::verb::head;
    const bool body_follows = !parser.is_done();
    bool keep_alive = parser.keep_alive();

    // Reads the rest of the body into `kept`, or drops it when that is null.
    const auto read_body = [&](std::string* kept) -> asio::awaitable<error_code> {
      parser.body_sink = kept;
      parser.eager(true);
      error_code read_ec;
      while (!parse_buffered(buffer, parser, read_ec)) {
        const std::size_t n = co_await socket.async_read_some(buffer.prepare(BODY_READ_SIZE), token(read_ec));
        if (read_ec) {
          read_ec = read_error(read_ec, parser);
          break;
        }
        buffer.commit(n);
      }
      parser.body_sink = nullptr;
      co_return read_ec;
    };

    Decision decision = routes.route(parser.head);
    Reply reply;
    if (auto* ready = std::get_if<Reply>(&decision)) {
      reply = std::move(*ready);
    } else {
      auto& pending = std::get<Pending>(decision);
      if (pending.wants_body) {
        if (body_follows && parser.expects_continue) {
          static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(CONTINUE), token(ec));
          if (ec) break;
        }
        std::string body;
        const error_code read_ec = co_await read_body(&body);
        if (read_ec) {
          keep_alive = false;
          reply = pending.finish(BodyReadError{read_ec.message()});
        } else {
          reply = pending.finish(std::move(body));
        }
      } else {
        reply = pending.finish(std::string());
      }
    }

    // A body nobody wants is skipped so that the next request can be read.
    // A client waiting for "100 Continue" would never send it: close instead.
    if (!parser.is_done() && keep_alive) {
      if (parser.expects_continue) {
        keep_alive = false;
      } else if (co_await read_body(nullptr)) {
        break;
      }
    }

    write_head(head_bytes, reply,
               !keep_alive ? ConnectionHeader::close
                           : (parser.version == 10 ? ConnectionHeader::keep_alive : ConnectionHeader::none));
    if (!is_head) head_bytes += reply.body;
    const std::size_t written = write_now(socket, head_bytes, ec);
    if (!ec && written < head_bytes.size()) {
      co_await asio::async_write(socket, asio::buffer(std::string_view(head_bytes).substr(written)), token(ec));
    }
    if (ec || !keep_alive) break;
  }
  close_socket(socket);
}

}  // namespace orvani::hub
