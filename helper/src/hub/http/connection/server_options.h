#pragma once
// What one client may hold of the hub's HTTP server. The defaults are the
// service's; tests pass small values. The limits the protocols' code fixes
// are described beside their constants: HTTP1_HEADER_LIMIT in
// http1_parser.h, the HTTP/2 settings, nghttp2's flood limits and the
// frame allowance (HTTP2_*) in http2_session.h. `hub_devserver
// --print-limits` prints them all, with these defaults (hub/app/limits.h).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvani::hub {

struct ServerOptions {
  // Connections open at once. At the cap one is closed to make room for a new
  // one: of those idle or still receiving their request (head or body:
  // nothing handed to a route yet), alike, the one that made progress least
  // recently (HTTP/1: got a head's first byte or body bytes, or wrote a
  // reply; HTTP/2: got input; a new connection: was accepted), whatever its
  // deadline. A connection with route work or a reply under way is never
  // closed for room; with all so the new one is closed unread.
  std::size_t max_connections = 256;
  // An HTTP/1 connection with no request in progress, or an HTTP/2 connection
  // with no open stream, is closed after this long without a byte (HTTP/2:
  // after GOAWAY with NO_ERROR).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A request head must be complete this long after its first byte; a body
  // (or a reply being written) must make progress at least this often.
  // HTTP/1: the connection ends; HTTP/2: the stream is reset.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(20)};
  // A connection that ended (HTTP/2: after GOAWAY, sent or received) is
  // closed once its last frames are written, or this long after it ended,
  // whichever comes first; meanwhile it may make room at the cap. A reply
  // being written must make progress within request_timeout: a client that
  // stops reading is closed then, on HTTP/1 and HTTP/2 alike.
  std::chrono::milliseconds closing_grace{std::chrono::seconds(1)};
  // Largest request body: a larger one gets 413.
  std::uint64_t max_body = 1024 * 1024;
  // HTTP/2 streams served at once per connection; more are refused with
  // RST_STREAM (REFUSED_STREAM). Not advertised in SETTINGS.
  std::size_t max_streams = 100;
  // Requests whose route work (a start or a stop: file reads and process
  // calls that may block a worker) waits to run or runs, service-wide; one
  // more is answered at once with 503 (HTTP/2: its stream is refused with
  // REFUSED_STREAM). GET /logs is no route work: it is answered at once with
  // a shared copy of the log, which takes no worker for long.
  std::size_t max_route_work = 16;
  // HTTP/2 request body bytes held service-wide beyond each connection's
  // first window (65,535 bytes): a stream gets window back for a body byte
  // the service keeps only within this budget, and otherwise waits for it.
  // A body nobody wants is not kept and gets its window back at once.
  std::size_t body_budget = 4 * 1024 * 1024;
  // HTTP/2 header field bytes (each field's name and value plus 32, as
  // SETTINGS_MAX_HEADER_LIST_SIZE counts them) held service-wide by streams
  // still open. One stream's head is at most HTTP2_MAX_HEADER_LIST_SIZE
  // (64 KiB, as an HTTP/1 head), else it gets 431; a stream whose field does
  // not fit into what is left of this budget is refused (RST_STREAM
  // REFUSED_STREAM) and what it held is dropped. A connection keeps up to
  // HTTP2_HEAD_RESERVE (1 KiB) of what its ended streams held for its next
  // heads, so that requests that fit write nothing to this budget.
  std::size_t head_budget = 4 * 1024 * 1024;
};

}  // namespace orvani::hub
