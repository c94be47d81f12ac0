#include "hub/routes/request_guard.h"

#include <string_view>

#include "hub/routes/fixed_reply.h"
#include "hub/text/ascii.h"

namespace orvani::hub {
namespace {

bool names_this_service(std::string_view host, std::string_view port) {
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.substr(colon + 1) != port) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || equals_ignoring_ascii_case(host, "localhost");
}

}  // namespace

std::optional<Reply> refuse_foreign_request(const RequestHead& head, std::optional<std::string_view> host,
                                           std::string_view port) {
  if (host && !names_this_service(*host, port)) {
    return fixed_reply(FixedReply::Misdirected);
  }
  if (head.has_origin || (head.sec_fetch_site && *head.sec_fetch_site != "none")) {
    return fixed_reply(FixedReply::FromWebPage);
  }
  return std::nullopt;
}

}  // namespace orvani::hub
