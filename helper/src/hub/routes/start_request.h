#pragma once
// decode_start_params: the start route's request decoding (Content-Type, whole
// body, JSON). Pure, thread-safe.

#include <optional>
#include <variant>

#include "hub/request/start_params.h"
#include "hub/routes/request.h"
#include "hub/routes/route_error.h"

namespace orvani::hub {

// UnsupportedContentType when the head's Content-Type is not taken as JSON.
std::optional<RouteError> start_content_type_error(const RequestHead& head);

// The StartParams of a start request, or UnsupportedContentType,
// BodyReadFailed (with the HTTP layer's description) or BodyNotValid (with the
// JSON reader's message and position).
std::variant<StartParams, RouteError> decode_start_params(const RequestHead& head, const Body& body);

}  // namespace orvani::hub
