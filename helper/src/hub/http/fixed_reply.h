#pragma once
// The HTTP layer's own replies: to requests it answers without a route (a
// malformed request, a head or body over its limit, no room for route work).
// One table, used by both sessions.

#include <string_view>

#include "hub/routes/api.h"
#include "hub/routes/request.h"

namespace orvani::hub {

enum class FixedReply {
  BadRequest,            // 400: not valid HTTP/1.x, or a chunk's framing over its limit
  PayloadTooLarge,       // 413: a body over max_body
  HeaderFieldsTooLarge,  // 431: a head over its limit
  Busy,                  // 503: the route work bound is reached
};

struct FixedReplyInfo {
  unsigned status;
  std::string_view text;
};

inline constexpr FixedReplyInfo FIXED_REPLIES[] = {
    {400, "Bad Request"},
    {413, "Payload Too Large"},
    {431, "Request Header Fields Too Large"},
    {503, "Too many requests in progress; try again later"},
};

inline Reply fixed_reply(FixedReply kind) {
  const FixedReplyInfo& info = FIXED_REPLIES[static_cast<int>(kind)];
  return Reply{info.status, TEXT_PLAIN, std::string(info.text)};
}

}  // namespace orvani::hub
