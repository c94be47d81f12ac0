#include "hub/http/connection.h"

#include <algorithm>

#include "hub/http/http1_session.h"

namespace orvani::hub {

PrefaceMatch match_preface(std::string_view received) {
  const std::size_t n = std::min(received.size(), HTTP2_PREFACE.size());
  if (received.substr(0, n) != HTTP2_PREFACE.substr(0, n)) return PrefaceMatch::Http1;
  return n == HTTP2_PREFACE.size() ? PrefaceMatch::Http2 : PrefaceMatch::NeedMore;
}

void start_connection(boost::asio::ip::tcp::socket socket, const std::shared_ptr<ServerState>& state,
                      const Routes& routes) {
  auto slot = std::make_unique<ConnectionSlot>(ServerState::table_of(state), socket.native_handle());
  if (!state->table.admit(*slot, state->clock.after(state->options().idle_timeout))) return;  // closed unread
  start_http1(std::move(socket), std::move(slot), *state, routes);
}

}  // namespace orvani::hub
