#include "hub/routes/route_error.h"

#include <utility>

#include "hub/routes/fixed_reply.h"

namespace orvani::hub {
namespace {

constexpr FixedReply fixed_reply_of(RouteErrorKind kind) {
  switch (kind) {
    case RouteErrorKind::WrongMethod: return FixedReply::WrongMethod;
    case RouteErrorKind::UnsupportedContentType: return FixedReply::UnsupportedContentType;
    case RouteErrorKind::BodyReadFailed: return FixedReply::BodyReadFailed;
    case RouteErrorKind::BodyNotValid: return FixedReply::BodyNotValid;
  }
  return FixedReply::BadRequest;
}

constexpr unsigned WRONG_METHOD = fixed_reply_info(FixedReply::WrongMethod).status;

}  // namespace

RouteError::RouteError(RouteErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

RouteError RouteError::combine(RouteError first, RouteError second) {
  const unsigned a = first.status();
  const unsigned b = second.status();
  if (b == WRONG_METHOD) return first;
  if (a == WRONG_METHOD) return second;
  return a < b ? std::move(second) : std::move(first);
}

unsigned RouteError::status() const { return fixed_reply_info(fixed_reply_of(kind_)).status; }

Reply RouteError::reply() const { return fixed_reply(fixed_reply_of(kind_), detail_); }

}  // namespace orvani::hub
