#include "hub/request/json_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace orvani::hub {
namespace {

bool all_zeros(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
}

// A literal without fraction or exponent, when it fits a 64-bit integer of
// its sign; "-0" is the double -0.0.
std::optional<JsonNumber> integer_value(const NumberLexeme& n) {
  std::uint64_t magnitude = 0;
  const auto r = std::from_chars(n.integer.data(), n.integer.data() + n.integer.size(), magnitude);
  if (r.ec != std::errc()) return std::nullopt;
  if (!n.negative) return magnitude;
  if (magnitude == 0) return -0.0;
  constexpr auto MOST_NEGATIVE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > MOST_NEGATIVE) return std::nullopt;
  return static_cast<std::int64_t>(0 - magnitude);
}

// The decimal exponent of the first nonzero digit of the mantissa, without
// the literal's own exponent. The mantissa has a nonzero digit.
std::int64_t leading_digit_exponent(const NumberLexeme& n) {
  if (!all_zeros(n.integer)) return static_cast<std::int64_t>(n.integer.size()) - 1;
  const std::size_t first = n.fraction.find_first_not_of('0');
  return -static_cast<std::int64_t>(first) - 1;
}

}  // namespace

std::variant<JsonNumber, OutOfRange> number_value(const NumberLexeme& n) {
  if (n.fraction.empty() && n.exponent.empty()) {
    if (const auto integer = integer_value(n)) return *integer;
  }
  const double zero = n.negative ? -0.0 : 0.0;
  if (all_zeros(n.integer) && all_zeros(n.fraction)) return JsonNumber(zero);

  // An exponent beyond 32 bits gives infinity or zero; from_chars would take
  // its digits as they come, so it is settled here.
  std::int32_t exponent = 0;
  for (std::size_t i = 0; i < n.exponent.size(); ++i) {
    const int digit = n.exponent[i] - '0';
    constexpr std::int32_t LIMIT = std::numeric_limits<std::int32_t>::max();
    if (exponent > LIMIT / 10 || (exponent == LIMIT / 10 && digit > LIMIT % 10)) {
      if (n.negative_exponent) return JsonNumber(zero);
      return OutOfRange{static_cast<std::size_t>(n.exponent.data() - n.text.data()) + i + 1};
    }
    exponent = exponent * 10 + digit;
  }
  const std::int64_t magnitude =
      leading_digit_exponent(n) + (n.negative_exponent ? -static_cast<std::int64_t>(exponent) : exponent);

  double value = 0;
  const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : zero;
  }
  if (std::isinf(value)) return OutOfRange{n.text.size()};
  return JsonNumber(value);
}

}  // namespace orvani::hub
