#include "hub/request/start_params.h"

#include <string>

#include "hub/request/json_scanner.h"

namespace orvani::hub {
namespace {

// Arrays and objects nest at most this deep, the body's own value included.
constexpr int MAX_DEPTH = 127;

// The body's value mapped onto StartParams: the object's kept members, its
// skipped members, or the array of two.
class StartParamsReader {
 public:
  explicit StartParamsReader(std::string_view body) : scan_(body) {}

  std::variant<StartParams, JsonError> read() {
    StartParams params;
    if (!read_body(params)) return scan_.error();
    if (const Token next = scan_.peek(); next.kind != TokenKind::End) {
      scan_.fail(JsonErrorKind::TrailingCharacters, next.looked_at());
      return scan_.error();
    }
    return params;
  }

 private:
  struct Seen {
    bool path = false;
    bool arg = false;
  };

  bool fail(JsonErrorKind kind, std::size_t at) { return scan_.fail(kind, at); }

  bool read_body(StartParams& params) {
    const Token t = scan_.peek();
    switch (t.kind) {
      case TokenKind::End: return fail(JsonErrorKind::EofWhileParsingValue, t.at);
      case TokenKind::BeginObject: scan_.take(); return read_object(params);
      case TokenKind::BeginArray: scan_.take(); return read_array(params);
      default: return fail_invalid_type(t, EXPECTED_STRUCT);
    }
  }

  // ---- the body's object

  bool read_object(StartParams& params) {
    Seen seen;
    const bool read = read_elements(BODY_OBJECT, [&](const Token& key) { return read_member(params, seen, key); });
    if (!read) return false;
    if (!seen.path) return fail_in_body(json_message(JsonErrorKind::MissingField, {"path"}), TokenKind::EndObject);
    if (!seen.arg) return fail_in_body(json_message(JsonErrorKind::MissingField, {"arg"}), TokenKind::EndObject);
    scan_.take();
    return true;
  }

  // `key` is the token where the member starts.
  bool read_member(StartParams& params, Seen& seen, const Token& key) {
    if (key.kind != TokenKind::String) return fail(JsonErrorKind::KeyMustBeAString, key.looked_at());
    key_.clear();
    if (!scan_.read_string(key_)) return false;
    std::string* target = nullptr;
    if (key_ == "path" || key_ == "arg") {
      bool& repeated = key_ == "path" ? seen.path : seen.arg;
      if (repeated) return fail_in_body(json_message(JsonErrorKind::DuplicateField, {key_}), TokenKind::EndObject);
      repeated = true;
      target = key_ == "path" ? &params.path : &params.arg;
    }
    if (!read_colon()) return false;
    return target != nullptr ? read_string_value(*target) : skip_value(1);
  }

  bool read_colon() {
    const Token t = scan_.peek();
    if (t.kind == TokenKind::Colon) {
      scan_.take();
      return true;
    }
    return fail(t.kind == TokenKind::End ? JsonErrorKind::EofWhileParsingObject : JsonErrorKind::ExpectedColon,
                t.looked_at());
  }

  // ---- the body's array

  bool read_array(StartParams& params) {
    std::string* const slots[] = {&params.path, &params.arg};
    for (std::size_t index = 0; index < 2; ++index) {
      if (!reach_element(index) || !read_string_value(*slots[index])) return false;
    }
    return end_array();
  }

  // Moves to the start of element `index`, past the comma before it.
  bool reach_element(std::size_t index) {
    Token t = scan_.peek();
    if (t.kind == TokenKind::EndArray) {
      return fail_in_body(json_message(JsonErrorKind::InvalidLength, {std::to_string(index)}), TokenKind::EndArray);
    }
    if (t.kind == TokenKind::End) return fail(JsonErrorKind::EofWhileParsingList, t.at);
    if (index == 0) return true;
    if (t.kind != TokenKind::Comma) return fail(JsonErrorKind::ExpectedListCommaOrEnd, t.looked_at());
    scan_.take();
    t = scan_.peek();
    if (t.kind == TokenKind::EndArray) return fail(JsonErrorKind::TrailingComma, t.looked_at());
    if (t.kind == TokenKind::End) return fail(JsonErrorKind::EofWhileParsingValue, t.at);
    return true;
  }

  // After the second element; a third one is "trailing characters".
  bool end_array() {
    Token t = scan_.peek();
    if (t.kind == TokenKind::EndArray) {
      scan_.take();
      return true;
    }
    if (t.kind == TokenKind::End) return fail(JsonErrorKind::EofWhileParsingList, t.at);
    if (t.kind == TokenKind::Comma) {
      scan_.take();
      t = scan_.peek();
      if (t.kind == TokenKind::EndArray) return fail(JsonErrorKind::TrailingComma, t.looked_at());
    }
    return fail(JsonErrorKind::TrailingCharacters, t.looked_at());
  }

  // ---- kept values

  bool read_string_value(std::string& out) {
    const Token t = scan_.peek();
    if (t.kind == TokenKind::End) return fail(JsonErrorKind::EofWhileParsingValue, t.at);
    if (t.kind != TokenKind::String) return fail_invalid_type(t, EXPECTED_STRING);
    out.clear();
    return scan_.read_string(out);
  }

  // `t`, a value of the wrong kind. Scalars are read whole first (their own
  // errors win); arrays and objects are reported before their bracket.
  bool fail_invalid_type(const Token& t, std::string_view expected) {
    std::string found;
    switch (t.kind) {
      case TokenKind::Literal:
        if (!scan_.read_literal()) return false;
        found = describe(t.first == 't' ? JsonFound::True : t.first == 'f' ? JsonFound::False : JsonFound::Null);
        break;
      case TokenKind::Number: {
        JsonNumber number;
        if (!scan_.read_number(number)) return false;
        found = describe(number);
        break;
      }
      case TokenKind::String: {
        std::string decoded;
        if (!scan_.read_string(decoded)) return false;
        found = describe_string(decoded);
        break;
      }
      case TokenKind::BeginArray: found = describe(JsonFound::Sequence); break;
      case TokenKind::BeginObject: found = describe(JsonFound::Map); break;
      default: return fail(JsonErrorKind::ExpectedValue, t.looked_at());
    }
    return scan_.fail(json_message(JsonErrorKind::InvalidType, {found, expected}), scan_.offset());
  }

  // A well-formed body that does not fit StartParams is reported once the
  // reader has moved on to the closing bracket of the body's value: past the
  // whitespace, and past the bracket itself when it comes next.
  bool fail_in_body(std::string message, TokenKind close) {
    const Token t = scan_.peek();
    return scan_.fail(std::move(message), t.kind == close ? t.at + 1 : t.at);
  }

  // ---- skipped values: well-formed JSON, nothing more. `depth` counts the
  // arrays and objects around the value. Recursion is bounded by MAX_DEPTH.

  bool skip_value(int depth) {
    const Token t = scan_.peek();
    switch (t.kind) {
      case TokenKind::BeginArray: return skip_array(depth + 1, t);
      case TokenKind::BeginObject: return skip_object(depth + 1, t);
      case TokenKind::String: return scan_.skip_string();
      case TokenKind::Number: return scan_.skip_number();
      case TokenKind::Literal: return scan_.read_literal();
      case TokenKind::End: return fail(JsonErrorKind::EofWhileParsingValue, t.at);
      default: return fail(JsonErrorKind::ExpectedValue, t.looked_at());
    }
  }

  bool skip_array(int depth, const Token& open) {
    if (depth > MAX_DEPTH) return fail(JsonErrorKind::RecursionLimitExceeded, open.looked_at());
    scan_.take();
    if (!read_elements(SKIPPED_ARRAY, [&](const Token&) { return skip_value(depth); })) return false;
    scan_.take();
    return true;
  }

  bool skip_object(int depth, const Token& open) {
    if (depth > MAX_DEPTH) return fail(JsonErrorKind::RecursionLimitExceeded, open.looked_at());
    scan_.take();
    const auto skip_member = [&](const Token& key) {
      // A member name in here is skipped like any other string in here: only
      // the body's own member names are checked in full.
      if (key.kind != TokenKind::String) return fail(JsonErrorKind::KeyMustBeAString, key.looked_at());
      return scan_.skip_string() && read_colon() && skip_value(depth);
    };
    if (!read_elements(SKIPPED_OBJECT, skip_member)) return false;
    scan_.take();
    return true;
  }

  // ---- the comma-separated elements of an array or object

  // How the elements of one kind of array or object end, and what is
  // reported when they end wrongly.
  struct Elements {
    TokenKind close;
    JsonErrorKind eof;                // the end of the text before `close`, but not right after a comma
    JsonErrorKind no_comma;           // another token where a comma or `close` belongs
    JsonErrorKind close_after_comma;  // `close` right after a comma
    JsonErrorKind eof_after_comma;    // the end of the text right after a comma
  };
  // The body's own object: its members are read through the member rules of
  // a struct. In skipped values a closing bracket after a comma is simply not
  // a value ("expected value") or not a key ("key must be a string"), and a
  // skipped object cut off after a comma is still an object being read.
  static constexpr Elements BODY_OBJECT{TokenKind::EndObject, JsonErrorKind::EofWhileParsingObject,
                                        JsonErrorKind::ExpectedObjectCommaOrEnd, JsonErrorKind::TrailingComma,
                                        JsonErrorKind::EofWhileParsingValue};
  static constexpr Elements SKIPPED_OBJECT{TokenKind::EndObject, JsonErrorKind::EofWhileParsingObject,
                                           JsonErrorKind::ExpectedObjectCommaOrEnd, JsonErrorKind::KeyMustBeAString,
                                           JsonErrorKind::EofWhileParsingObject};
  static constexpr Elements SKIPPED_ARRAY{TokenKind::EndArray, JsonErrorKind::EofWhileParsingList,
                                          JsonErrorKind::ExpectedListCommaOrEnd, JsonErrorKind::ExpectedValue,
                                          JsonErrorKind::EofWhileParsingValue};

  // Reads elements with `element` (given the token where each starts) up to
  // the closing bracket, which is left unread; the opening bracket is already
  // taken.
  template <class Element>
  bool read_elements(const Elements& rules, Element element) {
    Token t = scan_.peek();
    if (t.kind == TokenKind::End) return fail(rules.eof, t.at);
    while (t.kind != rules.close) {
      if (!element(t)) return false;
      t = scan_.peek();
      if (t.kind == rules.close) break;
      if (t.kind == TokenKind::End) return fail(rules.eof, t.at);
      if (t.kind != TokenKind::Comma) return fail(rules.no_comma, t.looked_at());
      scan_.take();
      t = scan_.peek();
      if (t.kind == TokenKind::End) return fail(rules.eof_after_comma, t.at);
      if (t.kind == rules.close) return fail(rules.close_after_comma, t.looked_at());
    }
    return true;
  }

  JsonScanner scan_;
  std::string key_;
};

}  // namespace

std::variant<StartParams, JsonError> parse_start_params(std::string_view body) {
  return StartParamsReader(body).read();
}

}  // namespace orvani::hub
