// Bytes -> is_json_media_type, the bytes being the Content-Type value.
//
// A value with a byte outside 0x20-0x7E and tab is refused. The letter case of
// the type and subtype (everything before the first ";") does not change the
// result. An accepted value names application/json: after leading blanks it
// starts with "application/json" (any case), followed by its end, "+", ";" or
// a blank.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "hub/request/media_type.h"

namespace {

using orvani::fuzz::printable;
using orvani::hub::is_json_media_type;

enum class Case { Upper, Lower, Alternate };

// `value` with the letters before the first ';' changed to `to`.
std::string recased(std::string_view value, Case to) {
  std::string out(value);
  const std::size_t end = std::min(out.find(';'), out.size());
  for (std::size_t i = 0; i < end; ++i) {
    char& c = out[i];
    const bool upper = to == Case::Upper || (to == Case::Alternate && i % 2 == 0);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool names_application_json(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (!starts_with_ignoring_case(value, "application/json")) return false;
  value.remove_prefix(16);
  return value.empty() || value.front() == '+' || value.front() == ';' || value.front() == ' ' ||
         value.front() == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool absent_is_json = is_json_media_type(std::nullopt);
  FUZZ_CHECK(absent_is_json, std::string("no Content-Type refused"));

  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool json = is_json_media_type(value);

  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(!json || c == '\t' || (c >= 0x20 && c <= 0x7E), printable(value) + " accepted");
  }
  FUZZ_CHECK(!json || names_application_json(value), printable(value) + " accepted");

  for (const Case to : {Case::Upper, Case::Lower, Case::Alternate}) {
    const std::string other = recased(value, to);
    FUZZ_CHECK(is_json_media_type(other) == json, printable(value) + (json ? " accepted, " : " refused, ") +
                                                      printable(other) + (json ? " refused" : " accepted"));
  }
  return 0;
}
