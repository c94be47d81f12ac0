#pragma once
// The route table and its dispatch. Built once, then only read: safe to use
// from any number of threads at once.
//
// A request is routed in two steps so that a transport reads a body only when
// a route needs it: `route` decides from the head alone and yields either the
// reply, or a `Pending` continuation. The transport then reads the body if
// `Pending::wants_body` (and otherwise skips it without keeping it), and calls
// `Pending::finish`, which may block (file reads, process calls): HTTP/2
// transports run it off the connection's own strand.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/routes/request.h"

namespace orvani::hub {

struct Pending {
  bool wants_body = false;
  // Called once with the body (or an empty string when !wants_body).
  std::function<Reply(Body)> finish;
};

using Decision = std::variant<Reply, Pending>;

class Routes {
 public:
  // `expected_digest` must outlive the table; it is the text of GET /ping and
  // what the start route compares against.
  explicit Routes(std::string_view expected_digest);

  Decision route(const RequestHead& head) const;

 private:
  std::string_view expected_digest_;
};

}  // namespace orvani::hub
