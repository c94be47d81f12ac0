#pragma once
// The parts of a request target that the route table reads. Pure.

#include <optional>
#include <string_view>

namespace orvani::hub {

struct RequestTarget {
  // The path: what comes before the query ("?") and the fragment ("#"), not
  // percent-decoded. Empty for targets without one ("*", "http://host").
  std::string_view path;
  // The authority of an absolute-form target ("http://127.0.0.1:47890/ping"
  // as sent through a proxy setting): the host the request names, in place of
  // its Host field. Absent for every other form.
  std::optional<std::string_view> authority;
};

// Splits `target` (as received: origin form "/ping?x", absolute form
// "scheme://authority/path?x", asterisk form "*", or any other text). The
// views point into `target`.
RequestTarget parse_request_target(std::string_view target);

}  // namespace orvani::hub
