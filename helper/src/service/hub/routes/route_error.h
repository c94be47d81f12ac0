#pragma once
// Why a route did not take a request, and the error reply a request gets when
// no route took it. The status and text of every kind live in route_error.cpp.

#include <memory>
#include <string>

#include "service/hub/routes/request.h"

namespace orvani::hub {

enum class RouteErrorKind {
  WrongMethod,             // 405 "HTTP method not allowed"
  UnsupportedContentType,  // 415 "The request's content-type is not supported"
  BodyReadFailed,          // 400 "Request body read error: <detail>"
  BodyNotValid,            // 400 "Request body deserialize error: <detail>"
};

// One kind (with its detail text), or the combination of two errors: `first`
// is the error of the later route, `second` the one carried from earlier routes.
class RouteError {
 public:
  explicit RouteError(RouteErrorKind kind, std::string detail = {});
  static RouteError combine(RouteError first, RouteError second);

  RouteError(RouteError&&) noexcept = default;
  RouteError& operator=(RouteError&&) noexcept = default;

  bool is_combination() const { return first_ != nullptr; }

  // Resolves a combination to the one error whose reply is sent: 405 loses
  // against any other status, a higher status wins over a lower one, and of
  // two equal statuses the later route's error wins. A single error is itself.
  const RouteError& chosen() const;

  unsigned status() const;  // of the chosen error
  Reply reply() const;      // error reply of the chosen error

  RouteErrorKind kind() const { return chosen().kind_; }
  const std::string& detail() const { return chosen().detail_; }

 private:
  RouteErrorKind kind_;
  std::string detail_;
  std::unique_ptr<RouteError> first_;
  std::unique_ptr<RouteError> second_;
};

// Content types of the replies.
inline constexpr const char* TEXT_UTF8 = "text/plain; charset=utf-8";
inline constexpr const char* TEXT_PLAIN = "text/plain";

}  // namespace orvani::hub
