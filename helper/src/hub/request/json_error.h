#pragma once
// Why a start body was refused, and the texts clients see for it: every
// message of the JSON reader in one table beside its kind. Pure functions,
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "hub/request/json_number.h"

namespace orvani::hub {

enum class JsonErrorKind : std::uint8_t {
  // Malformed JSON.
  EofWhileParsingValue,
  EofWhileParsingObject,
  EofWhileParsingList,
  EofWhileParsingString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedColon,
  ExpectedObjectCommaOrEnd,
  ExpectedListCommaOrEnd,
  KeyMustBeAString,
  TrailingComma,
  TrailingCharacters,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterInString,
  UnexpectedEndOfHexEscape,
  LoneLeadingSurrogateInHexEscape,
  RecursionLimitExceeded,
  // Well-formed JSON that does not fit StartParams.
  MissingField,    // {} the member's name
  DuplicateField,  // {} the member's name
  InvalidType,     // {} the found value (describe_*), {} what was expected (EXPECTED_*)
  InvalidLength,   // {} the array's element count
};

// The message of `kind` with its {} holes filled by `args`, in order.
std::string json_message(JsonErrorKind kind, std::initializer_list<std::string_view> args = {});

// What an InvalidType message expected.
inline constexpr std::string_view EXPECTED_STRING = "a string";
inline constexpr std::string_view EXPECTED_STRUCT = "struct StartParams";

// How an InvalidType message tells the value it found.
enum class JsonFound : std::uint8_t { Null, True, False, Sequence, Map };
std::string describe(JsonFound found);
std::string describe(const JsonNumber& number);
// `decoded` is the string's value (valid UTF-8).
std::string describe_string(std::string_view decoded);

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

}  // namespace orvani::hub
