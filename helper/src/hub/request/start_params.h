#pragma once
// The start request's body: decoding JSON into StartParams, with the exact
// messages and positions clients see. Pure functions, thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "hub/request/json_error.h"  // JsonError

namespace orvani::hub {

struct StartParams {
  std::string path;
  std::string arg;
  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// Decodes exactly one JSON value (JSON whitespace around it allowed): an
// object with the string members "path" and "arg" (other members are skipped
// whatever their value, which must only be well-formed) or an array of two
// strings. Arrays and objects nest at most 127 deep, the body's own value
// included. A function of the bytes alone: no
// state, no locale; reads only inside `body`, on any input.
std::variant<StartParams, JsonError> parse_start_params(std::string_view body);

}  // namespace orvani::hub
