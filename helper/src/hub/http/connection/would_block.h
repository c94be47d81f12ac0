#pragma once
// The one test for "nothing to do yet, try again once the socket is ready"
// after a non-blocking socket call. POSIX allows EAGAIN and EWOULDBLOCK to
// differ (Asio's try_again and would_block); Windows has WSAEWOULDBLOCK only.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace orvani::hub {

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace orvani::hub
