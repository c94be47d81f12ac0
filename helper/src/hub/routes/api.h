#pragma once
// The fixed facts of the API: where it listens and the content types of its
// replies. Nothing here is configurable.

#include <cstdint>

namespace orvani::hub {

// The listening endpoint: the IPv4 loopback address only, one port.
inline constexpr const char* HUB_ADDRESS = "127.0.0.1";
inline constexpr std::uint16_t HUB_PORT = 47890;

// Content types of the replies: text replies and error replies, and the logs
// reply (no charset parameter).
inline constexpr const char* TEXT_UTF8 = "text/plain; charset=utf-8";
inline constexpr const char* TEXT_PLAIN = "text/plain";

}  // namespace orvani::hub
