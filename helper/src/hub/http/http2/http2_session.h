#pragma once
// HTTP/2 in cleartext by prior knowledge (nghttp2 server session). One request
// per stream; the streams of a connection are served in parallel: route work
// (Pending::finish) runs on the route work's executor
// (ServerState::route_work_on) and its reply is submitted by the session,
// which serves one handler of its connection at a time.
//
// A stream is answered only once its request has ended (END_STREAM): the
// route's reply and its route work wait for it, so that nghttp2 judges every
// frame of the request (a content-length that does not match the DATA, a
// second HEADERS without END_STREAM, bad padding, DATA after the client's
// RST_STREAM) while the stream is still open. A body the route does not want
// is discarded as it comes, within max_body and the timeouts.
//
// Settings sent: initial stream window 1 MiB, maximum frame size 16384,
// maximum header list size 64 KiB. The connection window is never raised: it
// stays at its first 65,535 bytes, which bound what a client may send on the
// connection, whatever its streams' windows. Window is given back by the
// session, never by nghttp2 on its own: at once for body bytes nobody keeps
// (a body no route wants, padding, a refused stream), and for bytes a route
// keeps only against the server's body budget (ServerState::body_budget).
// While the budget is exhausted a stream that wants its body gets no more
// window; the session waits for bytes to be given back (a body freed when its
// route work ends, its stream closes or it gets 413), then grants again. So
// what HTTP/2 clients can make the service hold of bodies is the budget plus
// 65,535 bytes per connection. Kept bytes that were still waiting
// for the budget when their request ended give their connection window back
// when their stream closes.
//
// No pings are sent. Protocol errors are answered by nghttp2 (RST_STREAM or
// GOAWAY); a reset stream's route work may still be running and its reply is
// then dropped. An exception in one of nghttp2's callbacks (out of memory,
// say) fails the callback, and nghttp2 ends the session; one in route work
// resets its stream only (RST_STREAM INTERNAL_ERROR), giving back the route
// work permit.
//
// Limits (the server's options): a stream over max_streams open ones is
// refused (RST_STREAM REFUSED_STREAM; SETTINGS advertises no limit); a head
// over HTTP2_MAX_HEADER_LIST_SIZE (the name and value bytes of its fields,
// plus 32 each) gets 431 before it is routed, its fields dropped as soon as
// it is over; a stream whose head does not fit into the service-wide head
// budget is refused (RST_STREAM REFUSED_STREAM); a body
// over max_body gets 413 at once (for a content-length, before any DATA); a
// stream whose head, body or reply makes no progress for request_timeout is
// reset (CANCEL), also one that waits for the body budget; with no open
// stream and no frame for idle_timeout the connection gets GOAWAY (NO_ERROR)
// and is closed. A reply that ends before the request's body does (413) is
// followed by RST_STREAM (NO_ERROR), so that the client stops sending.
// A connection whose open streams are all still receiving (no route work, no
// reply under way) is marked receiving in its slot, so it may be closed to
// make room at the connection cap; otherwise it is busy.
// nghttp2's flood limits are set explicitly: at most HTTP2_MAX_CONTINUATIONS
// CONTINUATION frames per header block, and stream resets from the client
// limited to a burst of HTTP2_RESET_BURST, refilled at HTTP2_RESET_RATE per
// second; past either, nghttp2 ends the connection with GOAWAY. Flooding the
// output queue (pings, settings) ends it with GOAWAY (ENHANCE_YOUR_CALM), as
// does sending too many frames without request payload (see
// HTTP2_FLOOD_ALLOWANCE). A connection whose reads keep filling the buffer
// lets its worker's other work run every few reads.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/http/connection/connection.h"
#include "hub/routes/routes.h"

namespace orvani::hub {

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n": what an HTTP/2 client by prior knowledge
// sends first.
inline constexpr std::string_view HTTP2_PREFACE{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

inline constexpr unsigned HTTP2_STREAM_WINDOW = 0x100000;
inline constexpr unsigned HTTP2_MAX_FRAME_SIZE = 16384;
inline constexpr unsigned HTTP2_MAX_HEADER_LIST_SIZE = 64 * 1024;
inline constexpr std::size_t HTTP2_MAX_CONTINUATIONS = 8;
// Head budget bytes a session keeps, once its streams have ended, for its
// next heads (ServerOptions::head_budget): a typical request head, with its
// 32 bytes per field.
inline constexpr std::size_t HTTP2_HEAD_RESERVE = 1024;
inline constexpr std::uint64_t HTTP2_RESET_BURST = 1000;
inline constexpr std::uint64_t HTTP2_RESET_RATE = 33;
// Frames that carry no request payload (WINDOW_UPDATE, PING, SETTINGS,
// PRIORITY, RST_STREAM, unknown types, empty or padding-only DATA) cost the
// sender one each, and one more for each KiB of their payload: a connection
// may spend HTTP2_FLOOD_ALLOWANCE on them, plus
// HTTP2_FLOOD_PER_REQUEST for each request head, one for each KiB of request
// and reply body, and HTTP2_FLOOD_PER_SECOND for each second it has been
// open; past that it gets GOAWAY (ENHANCE_YOUR_CALM) and is closed. Clients
// that keep a connection open with pings, or acknowledge what they receive
// with WINDOW_UPDATE, stay far below.
inline constexpr std::uint64_t HTTP2_FLOOD_ALLOWANCE = 1000;
inline constexpr std::uint64_t HTTP2_FLOOD_PER_REQUEST = 8;
inline constexpr std::uint64_t HTTP2_FLOOD_PER_SECOND = 10;

// Serves `connection` as HTTP/2 until either side ends the session or the
// connection expires, and returns at once. `already_read` are the bytes read
// so far, starting with the connection preface. The session owns the
// connection from here on: it closes it when it ends, and is freed once none
// of its handlers is pending (also when the runtime stops with the
// connection open). The session's handlers run on the socket's executor (its
// worker's), one at a time under the session's lock. `routes` must
// outlive the connection.
void start_http2(Connection connection, std::string already_read, const Routes& routes);

}  // namespace orvani::hub
