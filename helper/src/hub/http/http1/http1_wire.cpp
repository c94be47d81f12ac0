#include "hub/http/http1/http1_wire.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "hub/http/connection/http_date.h"

#include "hub/routes/fixed_reply.h"

namespace orvani::hub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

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

error_code read_error(const error_code& ec, const RequestParser& parser) {
  if (ec != asio::error::eof) return ec;
  return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
}

bool is_malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Reply protocol_error_reply(const error_code& ec) {
  if (ec == http::error::header_limit) return fixed_reply(FixedReply::HeaderFieldsTooLarge);
  if (ec == http::error::body_limit) return fixed_reply(FixedReply::PayloadTooLarge);
  return fixed_reply(FixedReply::BadRequest);
}

namespace {

// Copies `text` to `at`; where it ends.
char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The status line and the Date field up to the Content-Length value, made
// once per status and second on each thread: most replies of a connection
// share them. Trivially destructible, as every thread-local object of the
// service: MinGW frees a thread's emulated thread-local storage before the
// destructors of its objects run.
struct HeadStart {
  // "HTTP/1.1 ", the status (at most 10 digits), a blank, a reason (cut to
  // 64: Beast's longest has 31), "\r\nDate: ", the date and
  // "\r\nContent-Length: ".
  static constexpr std::size_t REASON_MAX = 64;
  static constexpr std::size_t CAPACITY = 9 + 10 + 1 + REASON_MAX + 8 + HTTP_DATE_LENGTH + 18;

  unsigned status = 0;
  char date[HTTP_DATE_LENGTH] = {};
  char text[CAPACITY] = {};
  std::size_t size = 0;

  std::string_view get(unsigned for_status, std::string_view now) {
    if (size == 0 || for_status != status || std::memcmp(date, now.data(), HTTP_DATE_LENGTH) != 0) {
      status = for_status;
      std::memcpy(date, now.data(), HTTP_DATE_LENGTH);
      char* at = put(text, "HTTP/1.1 ");
      at = std::to_chars(at, at + 10, for_status).ptr;
      *at++ = ' ';
      at = put(at, std::string_view(http::obsolete_reason(http::int_to_status(for_status))).substr(0, REASON_MAX));
      at = put(at, "\r\nDate: ");
      at = put(at, now.substr(0, HTTP_DATE_LENGTH));
      at = put(at, "\r\nContent-Length: ");
      size = static_cast<std::size_t>(at - text);
    }
    return {text, size};
  }
};
static_assert(std::is_trivially_destructible_v<HeadStart>);

constexpr std::string_view CONTENT_TYPE = "\r\nContent-Type: ";
constexpr std::string_view KEEP_ALIVE = "\r\nConnection: keep-alive";
constexpr std::string_view CLOSE = "\r\nConnection: close";
constexpr std::string_view HEAD_END = "\r\n\r\n";

}  // namespace

void write_head(std::string& out, const Reply& reply, ConnectionHeader connection) {
  thread_local HeadStart start;
  const std::string_view first = start.get(reply.status, current_http_date());
  const std::string_view type = reply.content_type;
  // Sized for the longest head first, written in place, then cut to length:
  // one copy of each part and no growth.
  constexpr std::size_t LENGTH_DIGITS = 20;
  out.resize(first.size() + LENGTH_DIGITS + CONTENT_TYPE.size() + type.size() + KEEP_ALIVE.size() +
             HEAD_END.size());
  char* const begin = out.data();
  char* at = put(begin, first);
  at = std::to_chars(at, at + LENGTH_DIGITS, reply.body_view().size()).ptr;
  if (!type.empty()) at = put(put(at, CONTENT_TYPE), type);
  if (connection == ConnectionHeader::KeepAlive) at = put(at, KEEP_ALIVE);
  if (connection == ConnectionHeader::Close) at = put(at, CLOSE);
  at = put(at, HEAD_END);
  out.resize(static_cast<std::size_t>(at - begin));
}

}  // namespace orvani::hub
