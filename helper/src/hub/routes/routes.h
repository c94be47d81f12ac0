#pragma once
// The route table and its dispatch. Built once, then only read: safe to use
// from any number of threads at once.
//
// A request is routed in two steps so that a transport reads a body only when
// a route needs it: `route` decides from the head alone and yields either the
// reply, or a `Pending` continuation. The transport then reads the body if
// `Pending::wants_body` (and otherwise skips it without keeping it), and calls
// `Pending::finish`, which may block (file reads, process calls): HTTP/2
// transports run it outside the connection's lock, on a worker of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hub/routes/request.h"
#include "hub/routes/route_error.h"
#include "hub/supervisor/program_control.h"

namespace orvani::hub {

struct Pending {
  bool wants_body = false;
  // Called once with the body (or an empty string when !wants_body).
  std::function<Reply(Body)> finish;
};

using Decision = std::variant<Reply, Pending>;

class Routes {
 public:
  // `programs` (the start, stop and logs routes' work) and `expected_digest`
  // must outlive the table and every reply it made; the digest is the text
  // of GET /ping (which its replies name, see Reply::lasting_body) and what
  // the start route compares against. `port` is the one a Host header may name
  // (see request_guard.h).
  Routes(ProgramControl& programs, std::string_view expected_digest, std::uint16_t port = HUB_PORT);

  Decision route(const RequestHead& head) const;

 private:
  // Tries the routes from `first_route` on; `so_far` is the outcome of the
  // routes before it (empty: no match so far).
  // `segment` is the first segment of the request's path.
  Decision run_from(std::size_t first_route, const RequestHead& head, std::string_view segment,
                    std::optional<RouteError> so_far) const;

  ProgramControl& programs_;
  std::string_view expected_digest_;
  std::string port_;  // the port served, in digits, as a Host names it
};

}  // namespace orvani::hub
