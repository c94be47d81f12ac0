#include "hub/http/http1/http1_wire.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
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

}  // namespace orvani::hub
