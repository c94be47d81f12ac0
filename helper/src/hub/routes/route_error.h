#pragma once
// Why a route did not take a request, and the error reply a request gets when
// no route took it. The status and text of every kind are its row of the
// fixed replies (fixed_reply.h).

#include <string>

#include "hub/routes/api.h"
#include "hub/routes/request.h"

namespace orvani::hub {

enum class RouteErrorKind {
  WrongMethod,             // 405
  UnsupportedContentType,  // 415
  BodyReadFailed,          // 400, with the detail after the text
  BodyNotValid,            // 400, with the detail after the text
};

// One kind with its detail text. Errors of several routes combine into the one
// whose reply is sent, chosen as they combine.
class RouteError {
 public:
  explicit RouteError(RouteErrorKind kind, std::string detail = {});

  // The error chosen from `first` (the later route's) and `second` (the one
  // carried from earlier routes): 405 loses against any other status, a higher
  // status wins over a lower one, and of two equal statuses the later route's
  // error wins. Choosing at each combination gives the kind that resolving a
  // whole tree of combinations, side by side, would give.
  static RouteError combine(RouteError first, RouteError second);

  RouteErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  unsigned status() const;
  Reply reply() const;

 private:
  RouteErrorKind kind_;
  std::string detail_;
};

}  // namespace orvani::hub
