#pragma once
// Requests from web pages never reach the route table. The API is bound to the
// loopback address, but a browser on the same machine can still send to it:
// cross-site pages (they always send Origin, and Sec-Fetch-Site other than
// "none") and pages on a rebound DNS name (their Host names that other name).
// Native clients send neither header and name 127.0.0.1 or localhost.
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include "hub/routes/request.h"

namespace orvani::hub {

// The refusal for a request that must not be served, or nothing. `host` is
// the host the request names: the authority of an absolute-form target, else
// its Host (or :authority). A host naming anything but 127.0.0.1 or localhost
// (letter case ignored), with no port or with `port` (its decimal digits),
// gets the Misdirected reply (421, fixed_reply.h); otherwise an Origin header
// (any value) or a Sec-Fetch-Site other than "none" in `head` gets
// FromWebPage (403).
// A request that names no host is served.
std::optional<Reply> refuse_foreign_request(const RequestHead& head, std::optional<std::string_view> host,
                                           std::string_view port);

}  // namespace orvani::hub
