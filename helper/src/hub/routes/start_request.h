#pragma once
// The start route's request decoding: the Content-Type, checked on the head
// before the body is read, then the whole body as JSON. Pure, thread-safe.

#include <optional>
#include <variant>

#include "hub/request/start_params.h"
#include "hub/routes/request.h"
#include "hub/routes/route_error.h"

namespace orvani::hub {

// UnsupportedContentType when the head's Content-Type is not taken as JSON.
std::optional<RouteError> start_content_type_error(const RequestHead& head);

// The StartParams in the body of a start request whose head passed
// start_content_type_error, or BodyReadFailed (with the HTTP layer's
// description) or BodyNotValid (with the JSON reader's message and position).
std::variant<StartParams, RouteError> decode_start_params(const Body& body);

}  // namespace orvani::hub
