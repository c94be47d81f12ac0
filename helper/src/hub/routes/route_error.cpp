#include "hub/routes/route_error.h"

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
  const unsigned a = first.status();
  const unsigned b = second.status();
  if (b == 405) return first;
  if (a == 405) return second;
  return a < b ? std::move(second) : std::move(first);
}

unsigned RouteError::status() const { return info(kind_).status; }

Reply RouteError::reply() const {
  const KindInfo kind = info(kind_);
  return Reply{kind.status, TEXT_UTF8, std::string(kind.text) + detail_};
}

}  // namespace orvani::hub
