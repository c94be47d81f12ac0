#pragma once
// HTTP/1.0 and HTTP/1.1 on one connection, requests one after the other,
// persistent as HTTP/1.1 defines it (HTTP/1.0 keeps the connection only when
// the client asks with "Connection: keep-alive").
//
// Limits: a request's header section (request line and fields) may be at most
// HTTP1_HEADER_LIMIT bytes, otherwise the reply is 431 and the connection is
// closed; bodies have no size limit. A request that is not valid HTTP/1.x
// gets 400 and the connection is closed. Route work runs inline: the requests
// of one connection are sequential anyway.

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>

#include "service/hub/routes/routes.h"

namespace orvani::hub {

inline constexpr std::uint32_t HTTP1_HEADER_LIMIT = 64 * 1024;

// Serves requests from `socket` until the client closes the connection, a
// reply says "Connection: close", or the request is malformed. `buffer`
// holds bytes already read from the socket. Closes the socket on return.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                         const Routes& routes);

}  // namespace orvani::hub
