#include "service/hub/routes/request_guard.h"

#include <charconv>
#include <string_view>

#include "service/hub/routes/route_error.h"

namespace orvani::hub {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool names_this_service(std::string_view host, std::uint16_t port) {
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    if (host.substr(colon + 1) != std::string_view(digits, static_cast<std::size_t>(end - digits))) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || equals_ignoring_case(host, "localhost");
}

}  // namespace

std::optional<Reply> refuse_foreign_request(const RequestHead& head, std::optional<std::string_view> host,
                                           std::uint16_t port) {
  if (host && !names_this_service(*host, port)) {
    return Reply{421, TEXT_UTF8, "Misdirected request"};
  }
  if (head.has_origin || (head.sec_fetch_site && *head.sec_fetch_site != "none")) {
    return Reply{403, TEXT_UTF8, "Requests from web pages are not accepted"};
  }
  return std::nullopt;
}

}  // namespace orvani::hub
