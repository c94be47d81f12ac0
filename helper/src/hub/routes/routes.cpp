#include "hub/routes/routes.h"

#include <utility>

#include "hub/routes/request_guard.h"
#include "hub/routes/request_target.h"
#include "hub/routes/start_request.h"

namespace orvani::hub {
namespace {

enum class RouteId { Ping, Start, Stop, Logs };

struct Route {
  std::string_view method;
  std::string_view segment;
  RouteId id;
};

// Tried in this order.
constexpr Route ROUTE_TABLE[] = {
    {"GET", "ping", RouteId::Ping},
    {"POST", "start", RouteId::Start},
    {"POST", "stop", RouteId::Stop},
    {"GET", "logs", RouteId::Logs},
};

constexpr bool has_two_methods(const auto& table) {
  for (const Route& route : table) {
    if (route.method != table[0].method) return true;
  }
  return false;
}

// Every route checks the method first, and no request has both methods: a
// request that no route takes has failed at least one method check, so it
// always ends with a RouteError and there is no not-found reply.
static_assert(has_two_methods(ROUTE_TABLE));

// The first segment of the path: after a leading "/", up to the next "/" or
// the end of the path.
std::string_view first_segment(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

std::optional<RouteError> combined(RouteError error, std::optional<RouteError> so_far) {
  if (!so_far) return error;
  return RouteError::combine(std::move(error), std::move(*so_far));
}

Reply text_reply(std::string text) { return Reply{200, TEXT_UTF8, std::move(text)}; }

}  // namespace

Routes::Routes(ProgramControl& programs, std::string_view expected_digest, std::uint16_t port)
    : programs_(programs),
      expected_digest_(expected_digest),
      port_(std::to_string(port)) {}

Decision Routes::route(const RequestHead& head) const {
  // An absolute-form target names the host itself, and its Host field is then
  // ignored.
  const RequestTarget target = parse_request_target(head.target);
  std::optional<std::string_view> host = target.authority;
  if (!host && head.host) host = *head.host;
  if (auto refusal = refuse_foreign_request(head, host, port_)) return std::move(*refusal);
  return run_from(0, head, first_segment(target.path), std::nullopt);
}

Decision Routes::run_from(std::size_t first_route, const RequestHead& head, std::string_view segment,
                          std::optional<RouteError> so_far) const {
  for (std::size_t index = first_route; index < std::size(ROUTE_TABLE); ++index) {
    const Route& route = ROUTE_TABLE[index];
    if (head.method != route.method) {
      so_far = combined(RouteError(RouteErrorKind::WrongMethod), std::move(so_far));
      continue;
    }
    if (segment != route.segment) continue;  // no match: the outcome so far stands

    switch (route.id) {
      case RouteId::Ping:
        return Reply{200, TEXT_UTF8, {}, nullptr, expected_digest_};
      case RouteId::Logs:
        return Reply{200, TEXT_PLAIN, {}, programs_.read_logs()};
      case RouteId::Stop:
        return Pending{false, [this](Body) { return text_reply(programs_.stop_process()); }};
      case RouteId::Start: {
        if (auto error = start_content_type_error(head)) {
          so_far = combined(std::move(*error), std::move(so_far));
          continue;
        }
        return Pending{true, [this, head, index, earlier = std::move(so_far)](Body body) -> Reply {
                         auto params = decode_start_params(body);
                         if (auto* error = std::get_if<RouteError>(&params)) {
                           auto outcome = combined(std::move(*error), earlier);
                           const std::string_view path_segment = first_segment(parse_request_target(head.target).path);
                           return std::get<Reply>(run_from(index + 1, head, path_segment, std::move(outcome)));
                         }
                         const StartParams& start = std::get<StartParams>(params);
                         return text_reply(programs_.handle_start(start.path, start.arg, expected_digest_));
                       }};
      }
    }
  }
  return so_far->reply();  // never empty here: see ROUTE_TABLE
}

}  // namespace orvani::hub
