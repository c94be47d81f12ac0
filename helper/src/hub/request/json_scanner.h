#pragma once
// The byte level of the JSON reader: whitespace, the kind and position of the
// next token, and the grammar of strings, numbers and literals, with the
// errors of each. The structure of arrays and objects is the caller's, which
// reports its own errors through fail(). One scanner per text; not
// thread-safe. It reads only inside the text it was given, on any input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/request/json_error.h"
#include "hub/request/json_number.h"

namespace orvani::hub {

enum class TokenKind : std::uint8_t {
  End,  // no bytes left
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Comma,
  Colon,
  String,   // at its opening quote
  Number,   // at '-' or a digit
  Literal,  // at 't', 'f' or 'n'
  Other,    // a byte that starts no token
};

struct Token {
  TokenKind kind = TokenKind::End;
  unsigned char first = 0;  // its first byte (0 for End)
  std::size_t at = 0;       // offset of its first byte; the text's size for End

  // The place of an error about the token: just past its first byte, which
  // has been looked at (the end of the text for End).
  std::size_t looked_at() const { return kind == TokenKind::End ? at : at + 1; }
};

// The kind of token each byte starts.
inline constexpr auto TOKEN_KINDS = [] {
  std::array<TokenKind, 256> kinds{};
  for (auto& kind : kinds) kind = TokenKind::Other;
  for (int digit = '0'; digit <= '9'; ++digit) kinds[digit] = TokenKind::Number;
  kinds['-'] = TokenKind::Number;
  kinds['t'] = kinds['f'] = kinds['n'] = TokenKind::Literal;
  kinds['"'] = TokenKind::String;
  kinds['{'] = TokenKind::BeginObject;
  kinds['}'] = TokenKind::EndObject;
  kinds['['] = TokenKind::BeginArray;
  kinds[']'] = TokenKind::EndArray;
  kinds[','] = TokenKind::Comma;
  kinds[':'] = TokenKind::Colon;
  return kinds;
}();

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text);

  // Skips JSON whitespace and tells which token comes next, without
  // consuming it.
  Token peek() {
    while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) ++cur_;
    if (cur_ == end_) return Token{TokenKind::End, 0, offset()};
    return Token{TOKEN_KINDS[*cur_], *cur_, offset()};
  }
  // Consumes the one-byte token that peek() returned.
  void take() { ++cur_; }
  // The bytes consumed so far.
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

  // Each of these reads the whole token that peek() returned, of the kind it
  // names; on false the error is recorded.
  //
  // A string whose value is used: \u escapes must name Unicode scalar values
  // (surrogates as a leading and a trailing escape), raw bytes must be UTF-8.
  bool read_string(std::string& decoded);
  // A skipped string: escapes keep their grammar (four hex digits after \u)
  // but not what they name, raw bytes are not checked, and a control
  // character is reported before itself instead of after.
  bool skip_string();
  // A number whose value is used: out of range is an error, and a literal cut
  // off by the end of the text is "EOF while parsing a value".
  bool read_number(JsonNumber& value);
  // A skipped number: only the grammar; cut off by the end, "invalid number".
  bool skip_number();
  // true, false or null, whichever the first letter names; the letter tells which.
  bool read_literal();

  // Records the error and returns false, for `return scanner.fail(...)`.
  bool fail(JsonErrorKind kind, std::size_t at);
  bool fail(std::string message, std::size_t at);
  // The recorded error with its line and column.
  JsonError error() const;

 private:
  enum class StringMode : std::uint8_t { Decode, Skip };
  template <StringMode Mode>
  bool scan_string(std::string* decoded);
  template <StringMode Mode>
  void skip_plain_run(bool& bad_utf8);
  template <StringMode Mode>
  bool scan_escape(std::string* decoded);
  template <StringMode Mode>
  bool scan_unicode_escape(std::string* decoded);
  bool read_hex4(std::uint32_t& unit);
  bool scan_number(NumberLexeme& literal, JsonErrorKind cut_off);
  void skip_digits();
  int peek_byte() const { return cur_ < end_ ? *cur_ : -1; }
  std::size_t peeked() const { return offset() + (cur_ < end_ ? 1 : 0); }
  std::string_view view(const unsigned char* from) const;

  const unsigned char* begin_;
  const unsigned char* cur_;
  const unsigned char* end_;
  std::string message_;
  std::size_t error_at_ = 0;
};

}  // namespace orvani::hub
