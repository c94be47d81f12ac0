#pragma once
// The start request's body: decoding JSON into StartParams, with the exact
// messages and positions clients see. Pure functions, thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace orvani::hub {

struct StartParams {
  std::string path;
  std::string arg;
  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// Where and why decoding stopped. `line` counts from 1; `column` counts the
// bytes of that line up to the place (0 at the start of a line).
struct JsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // "<message> at line <line> column <column>"
  std::string text() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Decodes exactly one JSON value (JSON whitespace around it allowed): an
// object with the string members "path" and "arg" (other members are checked
// and skipped) or an array of two strings. Arrays and objects nest at most 127
// deep, the body's own value included. A function of the bytes alone: no
// state, no locale; reads only inside `body`, on any input.
std::variant<StartParams, JsonError> parse_start_params(std::string_view body);

}  // namespace orvani::hub
