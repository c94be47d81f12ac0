#pragma once
// One accepted connection's first step: admitted to the connection table, it
// reads until its first bytes tell whether the client speaks HTTP/2 by prior
// knowledge (the connection preface) or HTTP/1.x, and hands the connection
// and the bytes already read to that protocol's session. (In server/, not
// connection/, because it starts both sessions, which use connection/.)

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "hub/http/connection/server_state.h"
#include "hub/http/http2/http2_session.h"  // HTTP2_PREFACE

#include "hub/routes/routes.h"

namespace orvani::hub {

enum class PrefaceMatch {
  NeedMore,  // every byte so far agrees with the preface, which is not complete yet
  Http2,     // the whole preface is there
  Http1,     // a byte differs from the preface
};

// Judges the bytes received so far. Pure.
PrefaceMatch match_preface(std::string_view received);

// Admits `socket` to the state's table and serves it as HTTP/1.x or HTTP/2 on
// its executor (one worker's); closes it unread when the table is full of
// busy connections. Returns at once. An HTTP/1.x connection runs one handler
// at a time by construction; an HTTP/2 connection serialises its handlers with
// a lock of its own, because its streams' route work completes on other
// threads. Until its first byte the connection holds no read buffer.
// `routes` must outlive it. The accept loop's thread.
void start_connection(boost::asio::ip::tcp::socket socket, const std::shared_ptr<ServerState>& state,
                      const Routes& routes);

}  // namespace orvani::hub
