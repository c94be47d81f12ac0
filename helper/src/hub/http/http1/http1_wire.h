#pragma once
// The HTTP/1 session's use of Beast: its request grammar and limits, fed from
// the session's read buffer, and the serialising of a reply head. Nothing
// here touches a socket. Thread: as the owning connection's.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/http/connection/read_buffer.h"

#include "hub/routes/request.h"

namespace orvani::hub {

// The largest header section (request line and fields) of a request.
inline constexpr std::uint32_t HTTP1_HEADER_LIMIT = 64 * 1024;

// Beast's HTTP/1 grammar and limits, keeping only what the session and the
// route table use: no field container (Beast's would allocate per field and
// keep an index), the head read straight into a RequestHead, the body appended
// where `body_sink` points. One per request; used by one coroutine at a time.
//
// The callbacks are defined here rather than in http1_wire.cpp so that the
// compiler sees them where the session calls put(), and calls them directly
// there instead of through the vtable (about 35 instructions per request).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // A Content-Length over `max_body` fails the head, a chunked body fails
  // when it crosses it (http::error::body_limit).
  explicit RequestParser(std::uint64_t max_body) {
    header_limit(HTTP1_HEADER_LIMIT);
    body_limit(max_body);
  }

  RequestHead head;
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  int version = 11;
  bool expects_continue = false;  // the first Expect field is "100-continue"
  std::string* body_sink = nullptr;  // where body bytes go; null: they are dropped

 private:
  using string_view = boost::beast::string_view;  // Beast's own, not std::string_view, in Boost 1.74
  using error_code = boost::system::error_code;

  static std::string_view std_view(string_view text) { return {text.data(), text.size()}; }

  void on_request_impl(boost::beast::http::verb method, string_view method_string, string_view target,
                       int version_number, error_code&) override {
    verb = method;
    head.method = std_view(method_string);
    head.target = std_view(target);
    version = version_number;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  // Beast has already matched the name against its table of known fields.
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code&) override {
    namespace http = boost::beast::http;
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

// Feeds what `buffer` holds to `parser`, consuming what it used. False when
// the parser needs more bytes than the buffer has (the header section or the
// body is incomplete); true when it reached its goal (the end of the header,
// or with eager parsing the end of the message) or failed (`ec` says why).
bool parse_buffered(ReadBuffer& buffer, RequestParser& parser, boost::system::error_code& ec);

// How much to read into `buffer` for a head: what fits into its block, so
// that a partial head does not make it grow, or a block more once it is full.
inline std::size_t head_read_size(const ReadBuffer& buffer) {
  return buffer.size() < READ_BLOCK ? READ_BLOCK - buffer.size() : READ_BLOCK;
}

// A read that failed before the parser was done, as Beast's read operations
// report it: end_of_stream when the client closed before a request began,
// partial_message when it closed in the middle of one.
boost::system::error_code read_error(const boost::system::error_code& ec, const RequestParser& parser);

// True for the parser's own errors, which get an answer; false for a client
// that closed before or in the middle of a request, and for socket errors.
bool is_malformed(const boost::system::error_code& ec);

// The HTTP layer's own answer to a request it cannot parse (is_malformed):
// 431 for a head over its limit, 413 for a body over max_body, else 400.
Reply protocol_error_reply(const boost::system::error_code& ec);

enum class ConnectionHeader { None, KeepAlive, Close };

// The Connection field of the reply to a request of HTTP `version` (10 or 11)
// after which the connection stays (`keep_alive`) or ends: "close" when it
// ends, "keep-alive" when HTTP/1.0 asked for it, else none.
inline ConnectionHeader connection_header(bool keep_alive, int version) {
  if (!keep_alive) return ConnectionHeader::Close;
  return version == 10 ? ConnectionHeader::KeepAlive : ConnectionHeader::None;
}

// Serialises the status line and header fields of `reply` into `out`, which
// it clears first: Date, Content-Length (of the body, also for HEAD), the
// reply's Content-Type and `connection`.
void write_head(std::string& out, const Reply& reply, ConnectionHeader connection);

}  // namespace orvani::hub
