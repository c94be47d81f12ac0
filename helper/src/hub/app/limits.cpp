#include "hub/app/limits.h"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string_view>

#include "hub/http/http1/http1_wire.h"
#include "hub/http/http2/http2_session.h"

namespace orvani::hub {

std::string limits_json(const ServerOptions& options) {
  struct Member {
    std::string_view name;
    std::uint64_t value;
  };
  const Member members[] = {
      {"max_connections", options.max_connections},
      {"idle_timeout_ms", static_cast<std::uint64_t>(options.idle_timeout.count())},
      {"request_timeout_ms", static_cast<std::uint64_t>(options.request_timeout.count())},
      {"closing_grace_ms", static_cast<std::uint64_t>(options.closing_grace.count())},
      {"max_body", options.max_body},
      {"max_streams", options.max_streams},
      {"max_route_work", options.max_route_work},
      {"body_budget", options.body_budget},
      {"head_budget", options.head_budget},
      {"http1_header_limit", HTTP1_HEADER_LIMIT},
      {"http2_stream_window", HTTP2_STREAM_WINDOW},
      {"http2_max_frame_size", HTTP2_MAX_FRAME_SIZE},
      {"http2_max_header_list_size", HTTP2_MAX_HEADER_LIST_SIZE},
      {"http2_max_continuations", HTTP2_MAX_CONTINUATIONS},
      {"http2_reset_burst", HTTP2_RESET_BURST},
      {"http2_reset_rate", HTTP2_RESET_RATE},
      {"http2_flood_allowance", HTTP2_FLOOD_ALLOWANCE},
      {"http2_flood_per_request", HTTP2_FLOOD_PER_REQUEST},
      {"http2_flood_per_second", HTTP2_FLOOD_PER_SECOND},
      // The window every connection starts with, which the server never
      // raises (http2_session.h).
      {"http2_connection_window", NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE},
  };
  std::string json = "{\n";
  for (const Member& member : members) {
    if (json.size() > 2) json += ",\n";
    json += "  \"";
    json += member.name;
    json += "\": ";
    json += std::to_string(member.value);
  }
  json += "\n}\n";
  return json;
}

}  // namespace orvani::hub
