#pragma once
// HTTP/2 in cleartext by prior knowledge (nghttp2 server session). One request
// per stream; the streams of a connection are served in parallel: route work
// (Pending::finish) runs on the worker pool and its reply is submitted back on
// the connection's strand.
//
// Settings sent: initial stream window 1 MiB, maximum frame size 16384,
// maximum header list size 16 MiB; the connection window is raised to 1 MiB.
// No pings are sent. Protocol errors are answered by nghttp2 (RST_STREAM or
// GOAWAY); a reset stream's route work may still be running and its reply is
// then dropped.
//
// Limits (the server's options): a stream over max_streams open ones is
// refused (RST_STREAM REFUSED_STREAM; SETTINGS advertises no limit); a body
// over max_body gets 413 (at once for a content-length); a stream whose head,
// body or reply makes no progress for request_timeout is reset (CANCEL); with
// no open stream and no frame for idle_timeout the connection gets GOAWAY
// (NO_ERROR) and is closed. A reply that ends before the request's body does
// is followed by RST_STREAM (NO_ERROR), so that the client stops sending.
// nghttp2's flood limits are set explicitly: at most HTTP2_MAX_CONTINUATIONS
// CONTINUATION frames per header block, and stream resets from the client
// limited to a burst of HTTP2_RESET_BURST, refilled at HTTP2_RESET_RATE per
// second; past either, nghttp2 ends the connection with GOAWAY. Flooding the
// output queue (pings, settings) ends it with GOAWAY (ENHANCE_YOUR_CALM).

#include "service/hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/hub/http/connection.h"
#include "service/hub/http/connection_table.h"
#include "service/hub/http/server_state.h"
#include "service/hub/routes/routes.h"

namespace orvani::hub {

inline constexpr unsigned HTTP2_INITIAL_WINDOW = 0x100000;
inline constexpr unsigned HTTP2_CONNECTION_WINDOW = 0x100000;
inline constexpr unsigned HTTP2_MAX_FRAME_SIZE = 16384;
inline constexpr unsigned HTTP2_MAX_HEADER_LIST_SIZE = 0x1000000;
inline constexpr std::size_t HTTP2_MAX_CONTINUATIONS = 8;
inline constexpr std::uint64_t HTTP2_RESET_BURST = 1000;
inline constexpr std::uint64_t HTTP2_RESET_RATE = 33;

// Serves `socket` (non-blocking; awaited on `strand`, whose inner executor is
// the worker pool) as HTTP/2 until either side ends the session or `slot`
// expires. `already_read` are the bytes read so far, starting with the
// connection preface. Leaves the table and closes the socket on return; the
// slot must outlive the returned coroutine, and keeps `state` (whose table it
// belongs to) alive.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, ConnectionStrand strand,
                                         std::string already_read, ConnectionSlot& slot, ServerState& state,
                                         const Routes& routes);

}  // namespace orvani::hub
