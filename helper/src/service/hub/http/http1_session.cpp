#include "service/hub/http/http1_session.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "service/hub/http/http_date.h"

namespace orvani::hub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t BODY_CHUNK = 16 * 1024;
constexpr std::size_t READ_SIZE = 4096;

// Storage for one request's header fields. Beast allocates once per field;
// these allocations come from a block owned by the connection and are given
// back all at once when the next request begins. What does not fit goes to the
// heap. Used by one connection's coroutine only.
class FieldArena {
 public:
  void* allocate(std::size_t size, std::size_t alignment) {
    const std::size_t start = (used_ + alignment - 1) / alignment * alignment;
    if (alignment <= alignof(std::max_align_t) && start + size <= block_.size()) {
      used_ = start + size;
      return block_.data() + start;
    }
    return ::operator new(size);
  }
  void deallocate(void* pointer) {
    // std::less: a total order also for pointers that are not into the block.
    const std::less<const std::byte*> before;
    const auto* at = static_cast<const std::byte*>(pointer);
    if (before(at, block_.data()) || !before(at, block_.data() + block_.size())) ::operator delete(pointer);
  }
  // Only when nothing allocated from the block is in use any more.
  void reset() { used_ = 0; }

 private:
  alignas(std::max_align_t) std::array<std::byte, 4096> block_;
  std::size_t used_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  FieldArena* arena;

  explicit ArenaAllocator(FieldArena& owner) : arena(&owner) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* pointer, std::size_t) { arena->deallocate(pointer); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const { return arena == other.arena; }
};

using Parser = http::request_parser<http::buffer_body, ArenaAllocator<char>>;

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

// One pass over the fields (in the order received), keeping the first of each.
RequestHead head_of(const Parser::value_type& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  for (const auto& field : request) {
    switch (field.name()) {
      case http::field::content_type:
        if (!head.content_type) head.content_type = std::string(field.value());
        break;
      case http::field::host:
        if (!head.host) head.host = std::string(field.value());
        break;
      case http::field::origin:
        head.has_origin = true;
        break;
      case http::field::unknown:
        if (!head.sec_fetch_site && boost::beast::iequals(field.name_string(), "Sec-Fetch-Site")) {
          head.sec_fetch_site = std::string(field.value());
        }
        break;
      default:
        break;
    }
  }
  return head;
}

bool expects_continue(const Parser::value_type& request) {
  const auto it = request.find(http::field::expect);
  return it != request.end() && boost::beast::iequals(it->value(), "100-continue");
}

// Writes what the socket takes at once: for a small reply usually all of it,
// which saves the scheduler round trip an asynchronous write costs. The
// socket is in non-blocking mode; "would block" is not an error here.
std::size_t write_now(asio::ip::tcp::socket& socket, std::string_view bytes, error_code& ec) {
  const std::size_t written = socket.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return written;
}

// Parses what `buffer` holds into `parser`, consuming what the parser used.
// False when the header section is still incomplete and more bytes must be
// read; true when it is complete or malformed (then `ec` says why).
//
// The session reads with the socket's own read_some rather than Beast's
// async_read_header: Beast's composed read wraps each read in several layers
// of handlers and type-erased executors, which cost more than the parse itself
// for a short request.
bool parse_header(boost::beast::flat_buffer& buffer, Parser& parser, error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    return false;
  }
  return true;
}

// A failed read before the header was complete, as Beast's async_read_header
// reports it: end_of_stream when the client closed before a request began,
// partial_message when it closed in the middle of one.
error_code header_read_error(const error_code& ec, const Parser& parser) {
  if (ec != asio::error::eof) return ec;
  return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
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
  std::array<char, BODY_CHUNK> chunk;
  FieldArena fields;
  {
    error_code ignored;
    socket.non_blocking(true, ignored);
  }

  for (;;) {
    error_code ec;
    fields.reset();  // the previous request's parser is gone
    Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(fields)));
    parser.header_limit(HTTP1_HEADER_LIMIT);
    // No limit. Not boost::none: Boost 1.74's parser compares a Content-Length
    // with the empty optional as "greater" and refuses every body.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    while (!parse_header(buffer, parser, ec)) {
      const std::size_t n = co_await socket.async_read_some(buffer.prepare(READ_SIZE), token(ec));
      if (ec) {
        ec = header_read_error(ec, parser);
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

    auto& request = parser.get();
    const bool is_head = request.method() == http::verb::head;
    const bool body_follows = !parser.is_done();
    bool keep_alive = request.keep_alive();

    // Reads the rest of the body, keeping it in `kept` unless that is null.
    const auto read_body = [&](std::string* kept) -> asio::awaitable<error_code> {
      error_code read_ec;
      while (!parser.is_done()) {
        request.body().data = chunk.data();
        request.body().size = chunk.size();
        co_await http::async_read(socket, buffer, parser, token(read_ec));
        if (read_ec == http::error::need_buffer) read_ec = {};
        if (read_ec) break;
        if (kept) kept->append(chunk.data(), chunk.size() - request.body().size);
      }
      co_return read_ec;
    };

    Decision decision = routes.route(head_of(request));
    Reply reply;
    if (auto* ready = std::get_if<Reply>(&decision)) {
      reply = std::move(*ready);
    } else {
      auto& pending = std::get<Pending>(decision);
      if (pending.wants_body) {
        if (body_follows && expects_continue(request)) {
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
      if (expects_continue(request)) {
        keep_alive = false;
      } else if (co_await read_body(nullptr)) {
        break;
      }
    }

    const bool version_1_0 = request.version() == 10;
    write_head(head_bytes, reply,
               !keep_alive ? ConnectionHeader::close
                           : (version_1_0 ? ConnectionHeader::keep_alive : ConnectionHeader::none));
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
