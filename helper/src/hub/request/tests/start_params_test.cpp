#include "hub/request/start_params.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvani::hub {
namespace {

using namespace std::string_literals;

struct Accepted {
  std::string body;
  StartParams expected;
};

struct Refused {
  std::string body;
  std::string error;  // JsonError::text()
};

// What a body decodes to, as one printable line.
std::string outcome(std::string_view body) {
  const auto result = parse_start_params(body);
  if (const auto* error = std::get_if<JsonError>(&result)) return error->text();
  const auto& params = std::get<StartParams>(result);
  return "path=" + testing::PrintToString(params.path) + " arg=" + testing::PrintToString(params.arg);
}

std::string outcome_of(const StartParams& params) {
  return "path=" + testing::PrintToString(params.path) + " arg=" + testing::PrintToString(params.arg);
}

void expect_accepted(const std::vector<Accepted>& rows) {
  for (const Accepted& row : rows) {
    EXPECT_EQ(outcome(row.body), outcome_of(row.expected)) << "body: " << testing::PrintToString(row.body);
  }
}

void expect_refused(const std::vector<Refused>& rows) {
  for (const Refused& row : rows) {
    EXPECT_EQ(outcome(row.body), row.error) << "body: " << testing::PrintToString(row.body);
  }
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(JsonError, TextNamesMessageLineAndColumn) {
  const JsonError error{"expected value", 3, 0};
  EXPECT_EQ(error.text(), "expected value at line 3 column 0");
}

TEST(StartParamsJson, AcceptedForms) {
  expect_accepted({
      {R"({"path":"C:\\tools\\run.exe","arg":"--fast"})", {R"(C:\tools\run.exe)", "--fast"}},
      {R"({"arg":"","path":"p"})", {"p", ""}},
      {R"({"path":"","arg":""})", {"", ""}},
      {R"(["P","X"])", {"P", "X"}},
      {" \t\r\n{ \"path\" : \"p\" ,\n\"arg\" : \"a\" }\r\n\t ", {"p", "a"}},
      {"[ \"P\" ,\r\n \"X\" ]\n", {"P", "X"}},
      // A key is compared after its escapes are decoded.
      {R"({"pa\u0074h":"p","\u0061rg":"a"})", {"p", "a"}},
  });
}

TEST(StartParamsJson, StringsAreDecoded) {
  expect_accepted({
      {R"({"path":"\"\\\/\b\f\n\r\t","arg":""})", {"\"\\/\b\f\n\r\t", ""}},
      {R"({"path":"\u0041\u00e9\u20AC","arg":"\ud83d\ude00"})", {"A\xc3\xa9\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
      {R"({"path":"a\u0000b","arg":"\u001f"})", {"a\0b"s, "\x1f"}},
      // Raw UTF-8 up to the highest code point, and DEL, pass unchanged.
      {"{\"path\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\",\"arg\":\"\x7f\"}",
       {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\x7f"}},
      {"[\"" + repeat("0123456789abcdef", 4096) + "\",\"" + repeat("\\n\xc3\xa9", 1000) + "\"]",
       {repeat("0123456789abcdef", 4096), repeat("\n\xc3\xa9", 1000)}},
  });
}

TEST(StartParamsJson, OtherMembersAreSkippedWhateverTheirValue) {
  expect_accepted({
      {R"({"arg":"a","path":"p","x":[1,{"y":null}]})", {"p", "a"}},
      {R"({"x":[1,2.5e3,-0,0.0,-1E-2,1e-400000000000,true,false,null,{},[],{"k":[[]]}],"path":"p","arg":"a"})",
       {"p", "a"}},
      {R"({"s":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","path":"p","o":{"path":5,"arg":[]},"arg":"a"})",
       {"p", "a"}},
      {R"({"Path":1,"ARG":2,"path":"p","arg":"a"," path":3})", {"p", "a"}},
      // Skipped members may repeat.
      {R"({"x":1,"x":2,"path":"p","arg":"a"})", {"p", "a"}},
      // A skipped number is not checked for range.
      {R"({"path":"p","arg":"a","x":1e400})", {"p", "a"}},
      {R"({"x":1e400,"path":"p","arg":"a"})", {"p", "a"}},
      {R"({"x":[-1e400,18446744073709551616,-9223372036854775809],"path":"p","arg":"a"})", {"p", "a"}},
      {"{\"x\":1" + std::string(400, '0') + ",\"path\":\"p\",\"arg\":\"a\",\"y\":1e99999999999}", {"p", "a"}},
      // A skipped string's \u escapes need four hex digits, not a valid code
      // unit, and its raw bytes need not be UTF-8.
      {R"({"path":"p","arg":"a","x":"\uDC00"})", {"p", "a"}},
      {R"({"path":"p","arg":"a","x":"\uD800\u0041"})", {"p", "a"}},
      {R"({"x":"\uDC00","path":"p","arg":"a"})", {"p", "a"}},
      {R"({"x":["\uD800","\uDBFF\uDBFF"],"path":"p","arg":"a"})", {"p", "a"}},
      {"{\"path\":\"p\",\"arg\":\"a\",\"x\":\"\xff\xfe\"}", {"p", "a"}},
      {"{\"x\":\"\xff\xfe\",\"path\":\"p\",\"arg\":\"a\"}", {"p", "a"}},
      {"{\"x\":{\"k\":\"\xed\xa0\x80\xc0\x80\"},\"path\":\"p\",\"arg\":\"a\"}", {"p", "a"}},
      // So are member names inside a skipped object.
      {R"({"x":{"\ud800":1},"path":"p","arg":"a"})", {"p", "a"}},
      {R"({"x":{"\ud800\u0041":1},"path":"p","arg":"a"})", {"p", "a"}},
      {R"({"x":{"\uDC00":1},"path":"p","arg":"a"})", {"p", "a"}},
      {R"({"x":[{"\uD800\uD800":{"\uDFFF":0}}],"path":"p","arg":"a"})", {"p", "a"}},
      {"{\"x\":{\"\xe8\":1},\"path\":\"p\",\"arg\":\"a\"}", {"p", "a"}},
      {"{\"x\":{\"\xff\xfe\":1},\"path\":\"p\",\"arg\":\"a\"}", {"p", "a"}},
  });
}

TEST(StartParamsJson, SkippedValuesMustBeWellFormed) {
  expect_refused({
      // Well-formed skipped values leave the missing fields to be reported.
      {R"({"x":1e400})", "missing field `path` at line 1 column 11"},
      {R"({"x":"\uDC00"})", "missing field `path` at line 1 column 14"},
      {"{\"x\":\"\xff\xfe\"}", "missing field `path` at line 1 column 10"},
      // Numbers keep their grammar; one cut off by the end of the body is
      // "invalid number" here (in a kept value it is "EOF while parsing a value").
      {R"({"x":-)", "invalid number at line 1 column 6"},
      {R"({"x":1.)", "invalid number at line 1 column 7"},
      {R"({"x":1e)", "invalid number at line 1 column 7"},
      {R"({"x":1e+)", "invalid number at line 1 column 8"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":[1.]})", "invalid number at line 1 column 9"},
      {R"({"x":1.e5})", "invalid number at line 1 column 8"},
      {R"({"x":1ex})", "invalid number at line 1 column 8"},
      {R"({"x":-01})", "invalid number at line 1 column 8"},
      // Strings keep their escapes' grammar and refuse control characters,
      // reported before the character (a kept string reports it after).
      {R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
      {R"({"x":"\u12G4"})", "invalid escape at line 1 column 11"},
      {R"({"x":"a\q"})", "invalid escape at line 1 column 9"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {R"({"x":"\u)", "EOF while parsing a string at line 1 column 8"},
      {R"({"x":"\u12)", "EOF while parsing a string at line 1 column 10"},
      {R"({"x":"a\)", "EOF while parsing a string at line 1 column 8"},
      {"{\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"{\"path\":\"p\",\"arg\":\"a\",\"x\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 27"},
      {"{\"x\":\"a\x1f\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"x\":\"\xff\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      // Literals.
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
      // Arrays and objects: a closing bracket after a comma is a missing value
      // or key, not a trailing comma (that one is for the body's own value).
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"path":"p","arg":"a","x":[1,]})", "expected value at line 1 column 30"},
      {R"({"x":{"k":1,}})", "key must be a string at line 1 column 13"},
      {R"({"path":"p","arg":"a","x":{"k":1,}})", "key must be a string at line 1 column 34"},
      {"{\"x\":\n  [1,\n   2,,\n  ]}", "expected value at line 3 column 6"},
      {"{\"x\":[1, \n]}", "expected value at line 2 column 1"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{"a":1 "b"}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"x":{"a":1,,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[,]})", "expected value at line 1 column 7"},
      {R"({"x":})", "expected value at line 1 column 6"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      // A skipped object cut off right after a comma is still an object
      // (an array there waits for a value).
      {R"({"x":{"k":1,)", "EOF while parsing an object at line 1 column 12"},
      {"{\"x\":{\"k\":1, \n ", "EOF while parsing an object at line 2 column 1"},
      {R"({"x":[{"k":[1,{}],)", "EOF while parsing an object at line 1 column 18"},
      {R"({"x":{"k":[1,)", "EOF while parsing a value at line 1 column 13"},
      {R"({"x":{"k":1,")", "EOF while parsing a string at line 1 column 13"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      // Member names inside a skipped object are read like skipped strings:
      // the grammar of escapes, and control characters reported before
      // themselves.
      {R"({"x":{"\uZZ":1},"path":"p","arg":"a"})", "invalid escape at line 1 column 10"},
      {R"({"x":{"\uD800\x":1}})", "invalid escape at line 1 column 15"},
      {"{\"x\":{\"k\x12\":1},\"path\":\"p\",\"arg\":\"a\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\":{\"a\x01\":1}}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\":{\"\xff\x01\":1}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {R"({"x":{"\ud800":1}})", "missing field `path` at line 1 column 18"},
      // The body's own member names are strings checked in full.
      {R"({"\uDC00":1,"path":"p","arg":"a"})", "lone leading surrogate in hex escape at line 1 column 8"},
      {"{\"\xe8\":1,\"path\":\"p\",\"arg\":\"a\"}", "invalid unicode code point at line 1 column 4"},
      {"{\"k\x12\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"({"path":"p",)", "EOF while parsing a value at line 1 column 12"},
  });
}

TEST(StartParamsJson, NestingUpTo127IsAccepted) {
  // The body's object is level 1, so a member may hold 126 levels.
  const std::string arrays = "{\"x\":" + repeat("[", 126) + repeat("]", 126) + ",\"path\":\"p\",\"arg\":\"a\"}";
  const std::string objects =
      "{\"path\":\"p\",\"x\":" + repeat("{\"k\":", 125) + "{}" + repeat("}", 125) + ",\"arg\":\"a\"}";
  expect_accepted({{arrays, {"p", "a"}}, {objects, {"p", "a"}}});
  expect_refused({
      {"{\"x\":" + repeat("[", 127) + repeat("]", 127) + "}", "recursion limit exceeded at line 1 column 132"},
      {"{\"x\":" + repeat("{\"k\":", 126) + "{}" + repeat("}", 126) + "}",
       "recursion limit exceeded at line 1 column 636"},
      {"{\"x\":" + repeat("[", 100000), "recursion limit exceeded at line 1 column 132"},
  });
}

TEST(StartParamsJson, MissingAndDuplicateFields) {
  expect_refused({
      {"{}", "missing field `path` at line 1 column 2"},
      {"{ }  ", "missing field `path` at line 1 column 3"},
      {R"({"arg":"b"})", "missing field `path` at line 1 column 11"},
      {R"({"Path":"a","arg":"b"})", "missing field `path` at line 1 column 22"},
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {"{\"path\":\"a\"\n}", "missing field `arg` at line 2 column 1"},
      // Found right after the repeated key, past any whitespace that follows it.
      {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
      {R"({"arg":"a", "arg" :"b"})", "duplicate field `arg` at line 1 column 18"},
      {R"({"path":"a","path":5})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","path"})", "duplicate field `path` at line 1 column 19"},
      {"{\n  \"path\": \"a\",\n  \"path\": \"b\"\n}", "duplicate field `path` at line 3 column 8"},
  });
}

TEST(StartParamsJson, MembersThatAreNotStrings) {
  expect_refused({
      {R"({"path":5,"arg":""})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":"p","arg":-3})", "invalid type: integer `-3`, expected a string at line 1 column 20"},
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"path":false})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
      // Arrays and objects are reported before their opening bracket.
      {R"({"path":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path": {"a":1}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"([1,"a"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a",[]])", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"([["a"]])", "invalid type: sequence, expected a string at line 1 column 1"},
      {"{\n\"path\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      // A malformed value reports its own error instead.
      {R"({"path":nul})", "expected ident at line 1 column 12"},
      {R"({"path":-})", "invalid number at line 1 column 10"},
      {R"({"path":01})", "invalid number at line 1 column 10"},
      {R"({"path":})", "expected value at line 1 column 9"},
      // A kept number cut off by the end (a skipped one is "invalid number").
      {R"(["p",1.)", "EOF while parsing a value at line 1 column 7"},
      {R"({"path":-)", "EOF while parsing a value at line 1 column 9"},
  });
}

TEST(StartParamsJson, FoundNumbers) {
  expect_refused({
      {R"({"path":0})", "invalid type: integer `0`, expected a string at line 1 column 9"},
      {R"({"path":18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected a string at line 1 column 28"},
      {R"({"path":-9223372036854775808})",
       "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 28"},
      // Integers beyond 64 bits, and "-0", are floating point.
      {R"({"path":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 column 28"},
      {R"({"path":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected a string at line 1 column 28"},
      {R"({"path":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 10"},
      {R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"path":2.0})", "invalid type: floating point `2.0`, expected a string at line 1 column 11"},
      {R"({"path":-12.50e1})", "invalid type: floating point `-125.0`, expected a string at line 1 column 16"},
      {R"({"path":0.1})", "invalid type: floating point `0.1`, expected a string at line 1 column 11"},
      {R"({"path":1e100})",
       "invalid type: floating point "
       "`10000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000.0`, "
       "expected a string at line 1 column 13"},
      {R"({"path":1e-7})", "invalid type: floating point `0.0000001`, expected a string at line 1 column 12"},
      {R"({"path":1E+2})", "invalid type: floating point `100.0`, expected a string at line 1 column 12"},
      {R"({"path":123456789012345678901234567890e-29})",
       "invalid type: floating point `1.2345678901234567`, expected a string at line 1 column 42"},
      {R"({"path":0.000000000000000000000000000000000000001e39})",
       "invalid type: floating point `1.0`, expected a string at line 1 column 52"},
      // Underflow gives zero; overflow is an error.
      {R"({"path":1e-400})", "invalid type: floating point `0.0`, expected a string at line 1 column 14"},
      {R"({"path":-1e-400})", "invalid type: floating point `-0.0`, expected a string at line 1 column 15"},
      {R"({"path":0e999999999999})", "invalid type: floating point `0.0`, expected a string at line 1 column 22"},
      {R"({"path":1e-999999999999})", "invalid type: floating point `0.0`, expected a string at line 1 column 23"},
      {R"({"path":1e400})", "number out of range at line 1 column 13"},
      {R"({"path":-1.8e308})", "number out of range at line 1 column 16"},
      {"{\"path\":1" + std::string(400, '0') + "}", "number out of range at line 1 column 409"},
      // An exponent beyond 32 bits fails at the digit that overflows it.
      {R"({"path":1e99999999999})", "number out of range at line 1 column 20"},
  });
}

TEST(StartParamsJson, BodyThatIsNotAnObjectOrArray) {
  expect_refused({
      {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      {" -1.5 ", "invalid type: floating point `-1.5`, expected struct StartParams at line 1 column 5"},
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
      {"false x", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
      {R"("abc")", R"(invalid type: string "abc", expected struct StartParams at line 1 column 5)"},
      // The found string is shown with quotes, backslashes and control characters escaped.
      {R"("a\"b\\c\nd\re\tf\u0000\u0001\u001f\u007f\u0085\u00e9'")",
       R"(invalid type: string "a\"b\\c\nd\re\tf\0\u{1}\u{1f}\u{7f}\u{85})"
       "\xc3\xa9"
       R"('", expected struct StartParams at line 1 column 55)"},
  });
}

TEST(StartParamsJson, ArrayLengthAndEnd) {
  expect_refused({
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
      {R"([ "a" ])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 7"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b" "c"])", "trailing characters at line 1 column 10"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b", ])", "trailing comma at line 1 column 11"},
      {R"(["a","b",)", "trailing characters at line 1 column 9"},
      {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"([,"a"])", "expected value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {"[\n  \"a\",\n  \"b\",\n  \"c\"\n]", "trailing characters at line 4 column 3"},
  });
}

TEST(StartParamsJson, ObjectSyntax) {
  expect_refused({
      {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
      {R"({"path":"a","arg":"b"}})", "trailing characters at line 1 column 23"},
      {R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
      {R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"path" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"path":"a",,})", "key must be a string at line 1 column 13"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"pa)", "EOF while parsing a string at line 1 column 4"},
  });
}

TEST(StartParamsJson, ValueAndLiteralSyntax) {
  expect_refused({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\n\r\n", "EOF while parsing a value at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {" ]", "expected value at line 1 column 2"},
      {".5", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tx", "expected ident at line 1 column 2"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1.\n", "invalid number at line 2 column 0"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+-2", "invalid number at line 1 column 4"},
  });
}

TEST(StartParamsJson, StringSyntax) {
  expect_refused({
      {R"({"path":"a\qb"})", "invalid escape at line 1 column 12"},
      {R"({"path":"\x41"})", "invalid escape at line 1 column 11"},
      {"{\"path\":\"a\x01" "b\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"path\":\"a\0b\"}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"path\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"path\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"path":"a\)", "EOF while parsing a string at line 1 column 11"},
      // A \u escape needs four hex digits; with fewer than four bytes left the
      // string is cut short.
      {R"({"path":"\u12"})", "invalid escape at line 1 column 14"},
      {R"({"path":"\u12G4"})", "invalid escape at line 1 column 14"},
      {R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"path":"\u12")", "EOF while parsing a string at line 1 column 14"},
      // Surrogates: a leading one must be followed by a \u escape of a trailing one.
      {R"({"path":"\uD800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"path":"\uD800x"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"path":"\uD800\n"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"path":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\uD800\uD800"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"path":"\uD800\u00)", "EOF while parsing a string at line 1 column 19"},
      {R"({"path":"\uD800)", "EOF while parsing a string at line 1 column 15"},
      {R"({"path":"\uD800\)", "EOF while parsing a string at line 1 column 16"},
      // A trailing surrogate on its own is refused with the same message.
      {R"({"path":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"path":"\uDFFF\uD800"})", "lone leading surrogate in hex escape at line 1 column 15"},
  });
}

TEST(StartParamsJson, RawBytesMustBeUtf8) {
  // Reported once the string is complete, after its closing quote.
  expect_refused({
      {"{\"path\":\"a\xff" "b\",\"arg\":\"\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"path\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"path\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"path\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"path\":\"\xe2\x82\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"path\":\"\xe2\x82\\u0041\"}", "invalid unicode code point at line 1 column 18"},
      {"{\"path\":\"\x80\"}", "invalid unicode code point at line 1 column 11"},
      {"[\"p\",\"\xf0\x9f\x98\"]", "invalid unicode code point at line 1 column 10"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      // A later malformed escape or a cut-short string is found first.
      {"{\"path\":\"\xff\\q\"}", "invalid escape at line 1 column 12"},
      {"{\"path\":\"\xff", "EOF while parsing a string at line 1 column 10"},
  });
}

TEST(StartParamsJson, NeverReadsPastTheEnd) {
  // Every prefix of valid bodies is refused with an error inside the prefix
  // (the sanitizer build checks the reads); the full bodies are accepted.
  const std::string bodies[] = {
      R"({"x":[1.5e-3,-0,{"k":[true,false,null]},"\u00e9\ud83d\ude00\n"],"path":"p","arg":"a"})",
      "[\"\xf0\x9f\x98\x80\\uD83D\\uDE00\", \"a\\\"\\\\\"]",
  };
  for (const std::string& body : bodies) {
    EXPECT_TRUE(std::holds_alternative<StartParams>(parse_start_params(body))) << body;
    for (std::size_t n = 0; n < body.size(); ++n) {
      const std::string prefix = body.substr(0, n);
      const auto result = parse_start_params(prefix);
      ASSERT_TRUE(std::holds_alternative<JsonError>(result)) << prefix;
      EXPECT_LE(std::get<JsonError>(result).column, n) << prefix;
    }
  }
}

}  // namespace
}  // namespace orvani::hub
