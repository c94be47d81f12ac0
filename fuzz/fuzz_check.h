#pragma once
// Invariant checks for fuzz targets. A failed check prints what broke and the
// input's size, then aborts, so that libFuzzer records the input as a crash.
// Independent of NDEBUG.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvani::fuzz {

// The bytes as a C string literal, for messages about binary inputs.
inline std::string printable(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      out.append("\\x").push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

[[noreturn]] inline void check_failed(const char* file, int line, const char* condition, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, condition, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvani::fuzz

// FUZZ_CHECK(condition, detail): `detail` is an expression giving a std::string,
// evaluated only when the condition fails.
#define FUZZ_CHECK(condition, detail)                                             \
  do {                                                                            \
    if (!(condition)) ::orvani::fuzz::check_failed(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
