#include "hub/request/media_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvani::hub {
namespace {

struct Row {
  std::string value;
  bool json;
};

TEST(MediaType, AbsentHeaderIsJson) { EXPECT_TRUE(is_json_media_type(std::nullopt)); }

TEST(MediaType, TypeAndSubtype) {
  const Row rows[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"APPLICATION/Json", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/xml", false},
      {"*/*", false},
      {"application/*", false},
      {"application/jsonx", false},
      {"application/jso", false},
      {"applications/json", false},
      // The subtype compared ends at the first "+": a suffix after json is
      // still json, a json suffix on another subtype is not.
      {"application/vnd.api+json", false},
      {"application/json+x", true},
      {"application/json+", true},
      {"application/+json", false},
      {"application/json+a+b", true},
      // Not a media type at all.
      {"", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application//json", false},
      {"application/json/x", false},
      {"application /json", false},
      {"application/ json", false},
      {"application/js on", false},
      {"application/json,text/plain", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_json_media_type(row.value), row.json) << '"' << row.value << '"';
  }
}

TEST(MediaType, Parameters) {
  const Row rows[] = {
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"application/json ; charset=utf-8", true},
      {"application/json\t;\tcharset=utf-8", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; charset=\"a;b \\\" c\"", true},
      {"application/json; charset=utf-8; version=2", true},
      {"application/json; version=1", true},
      // Empty parameters, as HTTP's grammar allows them.
      {"application/json;", true},
      {"application/json; ", true},
      {"application/json;;charset=utf-8", true},
      {"application/json; ; charset=utf-8 ;", true},
      // Malformed parameters.
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; =utf-8", false},
      {"application/json; charset = utf-8", false},
      {"application/json; charset=utf 8", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=\"utf-8\\", false},
      {"application/json; charset=\"utf-8\"x", false},
      {"application/json charset=utf-8", false},
      {"application/json; a=b c=d", false},
      {"text/plain; charset=utf-8", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_json_media_type(row.value), row.json) << '"' << row.value << '"';
  }
}

TEST(MediaType, CharactersOutsideVisibleAsciiAreRefused) {
  using namespace std::string_literals;
  const Row rows[] = {
      // Whitespace around the whole value is not part of it.
      {" application/json", true},
      {"application/json ", true},
      {"\tapplication/json\t", true},
      {"application/json\r", false},
      {"application/json\n", false},
      {"application/json\0"s, false},
      {"application/json; charset=\"\x7f\"", false},
      {"application/json; charset=\"\xc3\xa9\"", false},
      {"application/json\x80", false},
      {"application/\xff" "json", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_json_media_type(row.value), row.json) << testing::PrintToString(row.value);
  }
}

}  // namespace
}  // namespace orvani::hub
