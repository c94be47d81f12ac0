#pragma once
// The Date header's value (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").

#include <cstdint>
#include <string_view>

namespace orvani::hub {

inline constexpr std::size_t HTTP_DATE_LENGTH = 29;

// Formats `unix_seconds` (seconds since 1970-01-01 UTC, not before it) into
// `out` and returns the view of the 29 characters written.
std::string_view format_http_date(std::int64_t unix_seconds, char (&out)[HTTP_DATE_LENGTH]);

// The current time as a Date value. Formatted at most once a second per
// thread; the view stays valid on the calling thread until its next call.
std::string_view current_http_date();

}  // namespace orvani::hub
