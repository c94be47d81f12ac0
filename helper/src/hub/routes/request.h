#pragma once
// The plain request and reply that the HTTP transports hand to the route table
// and take back. Nothing here knows about Beast or nghttp2.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvani::hub {

// The header fields the route table reads. HTTP/2's :authority is Host.
enum class HeadField { ContentType, Host, Origin, SecFetchSite };

// What the route table sees of a request before its body. The transport fills
// it from the request line and headers (HTTP/1.x) or the pseudo-headers and
// headers (HTTP/2). Header values are as received.
struct RequestHead {
  std::string method;                         // exact, case-sensitive ("GET", "POST", "HEAD", ...)
  std::string target;                         // request-target / :path, query included, not decoded
  std::optional<std::string> content_type;    // first Content-Type, absent if none
  std::optional<std::string> host;            // first Host (HTTP/1.x) or :authority (HTTP/2); absent if none
  bool has_origin = false;                    // an Origin header was present (any value)
  std::optional<std::string> sec_fetch_site;  // first Sec-Fetch-Site, absent if none

  // Keeps one header field, called in the order the fields were received:
  // the first Content-Type, Host and Sec-Fetch-Site count and later ones are
  // ignored; any Origin counts. (HTTP/2 sends :authority before every field.)
  void keep_field(HeadField field, std::string_view value);
};

// A reply. The transport adds Date and Content-Length and drops the body for HEAD.
struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // a text with static storage; empty: no Content-Type header
  std::string body;
  // When set, the body instead of `body`: a text that many replies share
  // (the log's snapshot), which a transport sends without copying it whole.
  std::shared_ptr<const std::string> shared_body;
  // When not empty (and no shared_body is set), the body instead of `body`:
  // a short text that outlives the routes table whose reply this is (GET
  // /ping's). Every worker's replies name it without writing to it: a
  // reference count that they all wrote would move between their
  // processors with every reply.
  std::string_view lasting_body;

  std::string_view body_view() const {
    if (shared_body) return *shared_body;
    return lasting_body.empty() ? std::string_view(body) : lasting_body;
  }
};

// The whole request body, or the HTTP layer's description of why it could not
// be read (the connection broke off, a malformed chunk, a reset stream, ...).
struct BodyReadError {
  std::string description;
};
using Body = std::variant<std::string, BodyReadError>;

}  // namespace orvani::hub
