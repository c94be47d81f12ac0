#pragma once
// HTTP/2 in cleartext by prior knowledge (nghttp2 server session). One request
// per stream; the streams of a connection are served in parallel: route work
// (Pending::finish) runs on the worker pool and its reply is submitted back on
// the connection's strand.
//
// Settings sent: initial stream window 1 MiB, maximum frame size 16384,
// maximum header list size 16 MiB; the connection window is raised to 1 MiB.
// No pings are sent. Bodies have no size limit. Protocol errors are answered
// by nghttp2 (RST_STREAM or GOAWAY); a reset stream's route work may still be
// running and its reply is then dropped.

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "service/hub/http/connection.h"
#include "service/hub/routes/routes.h"

namespace orvani::hub {

inline constexpr unsigned HTTP2_INITIAL_WINDOW = 0x100000;
inline constexpr unsigned HTTP2_CONNECTION_WINDOW = 0x100000;
inline constexpr unsigned HTTP2_MAX_FRAME_SIZE = 16384;
inline constexpr unsigned HTTP2_MAX_HEADER_LIST_SIZE = 0x1000000;

// Serves `socket` (awaited on `strand`, whose inner executor is the worker
// pool) as HTTP/2 until
// either side ends the session. `already_read` are the bytes read so far,
// starting with the connection preface; they are consumed before the first
// suspension.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, ConnectionStrand strand,
                                         std::string_view already_read, const Routes& routes);

}  // namespace orvani::hub
