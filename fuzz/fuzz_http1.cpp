// Bytes -> a client's byte stream into the HTTP/1 session, wired to the real
// route table, over a TCP connection on 127.0.0.1.
//
// The server's output must be a sequence of whole replies: a status line
// "HTTP/1.1 NNN reason", header fields each ending in CRLF, among them one
// Date (IMF-fixdate) and one Content-Length, then exactly that many body bytes
// (none for HEAD); "100 Continue" interim replies are bare. The replies answer
// the requests a reference parser finds in the input, in order: one per
// request whose head is complete, at most one more for a request that is not
// valid HTTP (400 or 431), and none after a reply that says "Connection:
// close". Every request the reference parser reads completely is answered
// unless an earlier reply closed the connection. No reply is 404.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "loopback.h"
#include "hub/http/server/first_bytes.h"
#include "hub/http/http1/http1_session.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using orvani::fuzz::printable;

struct RequestsSeen {
  std::vector<std::string> methods;  // of every request whose head is complete
  std::size_t complete = 0;          // requests read to the end of their body
  bool malformed = false;            // parsing stopped at an error, not at the end of the input
};

// The requests in `input`, by the parser and limits the session uses.
RequestsSeen reference_parse(std::string_view input) {
  RequestsSeen seen;
  char scratch[4096];
  while (!input.empty()) {
    // Beast's stock request parser with the session's limits, independent of
    // the session's own parser: the body passes through `scratch`, and a
    // Content-Length reserves nothing.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(orvani::hub::HTTP1_HEADER_LIMIT);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
    boost::system::error_code ec;
    for (;;) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      ec = {};
      const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == http::error::need_buffer) continue;
      if (ec || parser.is_done() || used == 0 || input.empty()) break;
    }
    if (parser.is_header_done()) seen.methods.emplace_back(parser.get().method_string());
    if (ec == http::error::need_more) {
      // At the end of the input: a message without length ends here.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) ++seen.complete;
      return seen;
    }
    if (ec) {
      seen.malformed = !parser.is_header_done();
      return seen;
    }
    if (!parser.is_done()) return seen;
    ++seen.complete;
  }
  return seen;
}

struct ReplyHead {
  unsigned status = 0;
  std::optional<std::size_t> content_length;
  bool closes = false;
};

// Reads one reply head from `out` (advancing it); aborts on any flaw.
ReplyHead read_head(std::string_view& out, const std::string& context) {
  const std::size_t end = out.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos, "reply head without its end\n" + context);
  std::string_view head = out.substr(0, end + 2);
  out.remove_prefix(end + 4);

  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);
  FUZZ_CHECK(status_line.size() > 13 && status_line.substr(0, 9) == "HTTP/1.1 " && status_line[12] == ' ',
             "bad status line " + printable(status_line) + "\n" + context);
  ReplyHead reply;
  for (std::size_t i = 9; i < 12; ++i) {
    FUZZ_CHECK(status_line[i] >= '0' && status_line[i] <= '9', "bad status " + printable(status_line) + "\n" + context);
    reply.status = reply.status * 10 + static_cast<unsigned>(status_line[i] - '0');
  }
  if (reply.status == 100) {
    FUZZ_CHECK(head.empty(), "interim reply with fields\n" + context);
    return reply;
  }

  bool date = false;
  while (!head.empty()) {
    const std::size_t field_end = head.find("\r\n");
    const std::string_view field = head.substr(0, field_end);
    head.remove_prefix(field_end + 2);
    const std::size_t colon = field.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "bad header field " + printable(field) + "\n" + context);
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = field.substr(colon + 2);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos, "bad header value\n" + context);
    if (boost::beast::iequals(name, "Date")) {
      FUZZ_CHECK(!date && orvani::fuzz::is_http_date(value), "bad or repeated Date " + printable(value) + "\n" + context);
      date = true;
    } else if (boost::beast::iequals(name, "Content-Length")) {
      FUZZ_CHECK(!reply.content_length && !value.empty() && value.size() < 16 &&
                     value.find_first_not_of("0123456789") == std::string_view::npos,
                 "bad or repeated Content-Length " + printable(value) + "\n" + context);
      reply.content_length = std::stoull(std::string(value));
    } else if (boost::beast::iequals(name, "Connection")) {
      reply.closes = value == "close";
    }
  }
  FUZZ_CHECK(date && reply.content_length, "reply without Date or Content-Length\n" + context);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A connection that opens with the HTTP/2 preface is served as HTTP/2: that
  // is the other target's input.
  if (orvani::hub::match_preface(input) == orvani::hub::PrefaceMatch::Http2) return 0;
  const std::string output = orvani::fuzz::exchange_with_hub(input);

  const RequestsSeen seen = reference_parse(input);
  const std::string context = "input " + printable(input) + "\noutput " + printable(output);
  std::string_view rest = output;
  std::size_t replies = 0;
  bool closed = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!closed, "bytes after a reply that closed the connection\n" + context);
    const ReplyHead reply = read_head(rest, context);
    if (reply.status == 100) continue;
    FUZZ_CHECK(reply.status != 404, "a request was answered 404\n" + context);
    const bool for_request = replies < seen.methods.size();
    if (!for_request) {
      FUZZ_CHECK(replies == seen.methods.size() && seen.malformed && (reply.status == 400 || reply.status == 431) &&
                     reply.closes,
                 "a reply no request asked for\n" + context);
    }
    const bool has_body = !for_request || seen.methods[replies] != "HEAD";
    if (has_body) {
      FUZZ_CHECK(rest.size() >= *reply.content_length, "body shorter than its Content-Length\n" + context);
      rest.remove_prefix(*reply.content_length);
    }
    ++replies;
    closed = reply.closes;
  }
  FUZZ_CHECK(closed || replies >= seen.complete, "a complete request was not answered\n" + context);
  return 0;
}
