#pragma once
// How a session closes its socket: half-close first, so that a reply already
// written is not lost to a reset, then close. Errors are ignored: the
// connection ends either way. The socket's owner; the socket may already be
// closed.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orvani::hub {

inline void shutdown_and_close(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace orvani::hub
