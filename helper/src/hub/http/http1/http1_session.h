#pragma once
// HTTP/1.0 and HTTP/1.1 on one connection, requests one after the other,
// persistent as HTTP/1.1 defines it (HTTP/1.0 keeps the connection only when
// the client asks with "Connection: keep-alive").
//
// Limits: a request's header section (request line and fields) may be at most
// HTTP1_HEADER_LIMIT bytes, otherwise the reply is 431 and the connection is
// closed. A body over the server's max_body gets 413 and the connection is
// closed: at once for a Content-Length, when a chunked body crosses it. The
// head must be complete request_timeout after its first byte, and a body or
// a reply must make progress at least that often, else the connection ends;
// it also ends after idle_timeout with no request in progress. A request that
// is not valid HTTP/1.x gets 400 and the connection is closed. Route work runs
// inline: the requests of one connection are sequential anyway.
//
// While it waits for a request with nothing buffered, the connection holds
// no read buffer (read_buffer.h) and no coroutine.

#include "hub/http/asio_prelude.h"  // before any Asio header


#include "hub/http/connection/connection.h"
#include "hub/http/http1/http1_wire.h"  // HTTP1_HEADER_LIMIT
#include "hub/http/connection/read_buffer.h"
#include "hub/http/connection/server_state.h"

#include "hub/routes/routes.h"

namespace orvani::hub {

// Serves `connection` as HTTP/1.x from the bytes `received` already read from
// it (its first bytes, which told it from HTTP/2: not empty; the first head's
// deadline runs from the first of them): requests one after the other until
// the client closes the connection, a reply says "Connection: close", the
// request is malformed or the connection expires; then closes it. Returns at
// once; the connection runs on the socket's executor (one worker's), its
// route work on the route work's (ServerState::route_work_on).
// `routes` must outlive it.
void start_http1(Connection connection, ReadBuffer received, const Routes& routes);

}  // namespace orvani::hub
