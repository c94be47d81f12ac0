#include "hub/http/http1/http1_wire.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <string_view>

#include "hub/http/connection/http_date.h"

#include "hub/routes/fixed_reply.h"

namespace orvani::hub {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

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
// share them.
struct HeadStart {
  unsigned status = 0;
  char date[HTTP_DATE_LENGTH] = {};
  std::string text;

  std::string_view get(unsigned for_status, std::string_view now) {
    if (for_status != status || std::memcmp(date, now.data(), HTTP_DATE_LENGTH) != 0) {
      status = for_status;
      std::memcpy(date, now.data(), HTTP_DATE_LENGTH);
      text.clear();
      text += "HTTP/1.1 ";
      append_number(text, for_status);
      text += ' ';
      text += http::obsolete_reason(http::int_to_status(for_status));
      text += "\r\nDate: ";
      text += now;
      text += "\r\nContent-Length: ";
    }
    return text;
  }
};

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
