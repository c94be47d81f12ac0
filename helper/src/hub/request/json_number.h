#pragma once
// The value of a JSON number literal, as the start body's messages show it.
// Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace orvani::hub {

// An integer literal that fits 64 bits keeps its sign's type; every other
// number (a fraction, an exponent, more than 64 bits, "-0") is a double.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

// The parts of a well-formed literal, as views into it.
struct NumberLexeme {
  std::string_view text;      // the whole literal
  std::string_view integer;   // digits before the fraction, without the sign
  std::string_view fraction;  // digits after '.', empty when there is no '.'
  std::string_view exponent;  // digits after 'e' and its sign, empty when there is no 'e'
  bool negative = false;
  bool negative_exponent = false;
};

// Too large for a double: the literal is out of range once `after` of its
// bytes have been read (an exponent beyond 32 bits at the digit that overflows
// it, otherwise the whole literal).
struct OutOfRange {
  std::size_t after = 0;
};

// The correctly rounded value; magnitudes below the smallest double are zero.
std::variant<JsonNumber, OutOfRange> number_value(const NumberLexeme& literal);

}  // namespace orvani::hub
