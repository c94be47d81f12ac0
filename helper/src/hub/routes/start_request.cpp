#include "hub/routes/start_request.h"

#include "hub/request/media_type.h"

namespace orvani::hub {

std::optional<RouteError> start_content_type_error(const RequestHead& head) {
  if (is_json_media_type(head.content_type)) return std::nullopt;
  return RouteError(RouteErrorKind::UnsupportedContentType);
}

std::variant<StartParams, RouteError> decode_start_params(const Body& body) {
  if (const auto* failure = std::get_if<BodyReadError>(&body)) {
    return RouteError(RouteErrorKind::BodyReadFailed, failure->description);
  }
  auto decoded = parse_start_params(std::get<std::string>(body));
  if (auto* json_error = std::get_if<JsonError>(&decoded)) {
    return RouteError(RouteErrorKind::BodyNotValid, json_error->text());
  }
  return std::get<StartParams>(std::move(decoded));
}

}  // namespace orvani::hub
