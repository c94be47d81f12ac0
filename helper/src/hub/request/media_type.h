#pragma once
// The start route's Content-Type rule. Pure, thread-safe.

#include <optional>
#include <string_view>

namespace orvani::hub {

// True when a body with this Content-Type is taken as JSON: no header at all,
// or a media type application/json (letter case ignored, parameters such as
// charset allowed). Values with bytes outside visible ASCII and tab are refused.
bool is_json_media_type(std::optional<std::string_view> content_type);

}  // namespace orvani::hub
