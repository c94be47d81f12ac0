#pragma once
// Every reply whose status and text are fixed, in one table: the HTTP layer's
// own (a malformed request, a head or body over its limit, no room for route
// work), the request guard's refusals and the route errors. Used by both
// sessions, the guard and the route errors. Pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "hub/routes/api.h"
#include "hub/routes/request.h"

namespace orvani::hub {

enum class FixedReply {
  // The HTTP layer's.
  BadRequest,            // 400: not valid HTTP/1.x, or a chunk's framing over its limit
  PayloadTooLarge,       // 413: a body over max_body
  HeaderFieldsTooLarge,  // 431: a head over its limit
  Busy,                  // 503: the route work bound is reached
  // The request guard's (request_guard.h).
  Misdirected,  // 421: the request names another host
  FromWebPage,  // 403: a web page sent the request
  // The route errors' (route_error.h); the last two texts are prefixes
  // before a detail.
  WrongMethod,             // 405
  UnsupportedContentType,  // 415
  BodyReadFailed,          // 400
  BodyNotValid,            // 400
};

struct FixedReplyInfo {
  FixedReply kind;
  unsigned status;
  std::string_view content_type;
  std::string_view text;  // the whole body, or the prefix before a detail
};

inline constexpr FixedReplyInfo FIXED_REPLIES[] = {
    {FixedReply::BadRequest, 400, TEXT_PLAIN, "Bad Request"},
    {FixedReply::PayloadTooLarge, 413, TEXT_PLAIN, "Payload Too Large"},
    {FixedReply::HeaderFieldsTooLarge, 431, TEXT_PLAIN, "Request Header Fields Too Large"},
    {FixedReply::Busy, 503, TEXT_PLAIN, "Too many requests in progress; try again later"},
    {FixedReply::Misdirected, 421, TEXT_UTF8, "Misdirected request"},
    {FixedReply::FromWebPage, 403, TEXT_UTF8, "Requests from web pages are not accepted"},
    {FixedReply::WrongMethod, 405, TEXT_UTF8, "HTTP method not allowed"},
    {FixedReply::UnsupportedContentType, 415, TEXT_UTF8, "The request's content-type is not supported"},
    {FixedReply::BodyReadFailed, 400, TEXT_UTF8, "Request body read error: "},
    {FixedReply::BodyNotValid, 400, TEXT_UTF8, "Request body deserialize error: "},
};

// The table is indexed by kind: each row sits at its kind's place.
constexpr bool rows_in_kind_order(const auto& table) {
  for (std::size_t i = 0; i < std::size(table); ++i) {
    if (static_cast<std::size_t>(table[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(FIXED_REPLIES));
static_assert(std::size(FIXED_REPLIES) == static_cast<std::size_t>(FixedReply::BodyNotValid) + 1);

constexpr const FixedReplyInfo& fixed_reply_info(FixedReply kind) { return FIXED_REPLIES[static_cast<int>(kind)]; }

// The reply of `kind`, its text followed by `detail`.
inline Reply fixed_reply(FixedReply kind, std::string_view detail = {}) {
  const FixedReplyInfo& info = fixed_reply_info(kind);
  std::string body;
  body.reserve(info.text.size() + detail.size());
  body += info.text;
  body += detail;
  return Reply{info.status, info.content_type, std::move(body)};
}

}  // namespace orvani::hub
