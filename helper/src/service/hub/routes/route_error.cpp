#include "service/hub/routes/route_error.h"

#include <utility>

namespace orvani::hub {
namespace {

struct KindInfo {
  unsigned status;
  const char* text;  // the whole body, or the prefix before the detail
};

KindInfo info(RouteErrorKind kind) {
  switch (kind) {
    case RouteErrorKind::WrongMethod: return {405, "HTTP method not allowed"};
    case RouteErrorKind::UnsupportedContentType: return {415, "The request's content-type is not supported"};
    case RouteErrorKind::BodyReadFailed: return {400, "Request body read error: "};
    case RouteErrorKind::BodyNotValid: return {400, "Request body deserialize error: "};
  }
  return {500, ""};
}

}  // namespace

RouteError::RouteError(RouteErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

RouteError RouteError::combine(RouteError first, RouteError second) {
  RouteError combined(RouteErrorKind::WrongMethod);
  combined.first_ = std::make_unique<RouteError>(std::move(first));
  combined.second_ = std::make_unique<RouteError>(std::move(second));
  return combined;
}

const RouteError& RouteError::chosen() const {
  if (!first_) return *this;
  const RouteError& first = first_->chosen();
  const RouteError& second = second_->chosen();
  const unsigned a = info(first.kind_).status;
  const unsigned b = info(second.kind_).status;
  if (b == 404) return first;
  if (a == 404) return second;
  if (b == 405) return first;
  if (a == 405) return second;
  if (a < b) return second;
  return first;
}

unsigned RouteError::status() const { return info(chosen().kind_).status; }

Reply RouteError::reply() const {
  const RouteError& error = chosen();
  const KindInfo kind = info(error.kind_);
  return Reply{kind.status, TEXT_UTF8, std::string(kind.text) + error.detail_};
}

}  // namespace orvani::hub
