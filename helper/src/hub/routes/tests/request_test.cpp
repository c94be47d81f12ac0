#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/routes/request.h"

namespace orvani::hub {
namespace {

TEST(RequestHead, KeepsTheFirstOfEachFieldAndAnyOrigin) {
  using F = HeadField;
  const struct {
    const char* name;
    std::vector<std::pair<HeadField, std::string>> fields;  // in the order received
    std::optional<std::string> content_type, host, sec_fetch_site;
    bool has_origin;
  } rows[] = {
      {"none", {}, std::nullopt, std::nullopt, std::nullopt, false},
      {"one of each",
       {{F::Host, "127.0.0.1:47890"}, {F::ContentType, "application/json"}, {F::SecFetchSite, "none"}},
       "application/json", "127.0.0.1:47890", "none", false},
      {"repeated fields: the first counts, an empty one too",
       {{F::Host, ""}, {F::Host, "127.0.0.1"}, {F::ContentType, "text/plain"}, {F::ContentType, "application/json"},
        {F::SecFetchSite, "cross-site"}, {F::SecFetchSite, "none"}},
       "text/plain", "", "cross-site", false},
      {"an Origin of any value, once or twice", {{F::Origin, ""}, {F::Origin, "null"}}, std::nullopt, std::nullopt,
       std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestHead head;
    for (const auto& [field, value] : row.fields) head.keep_field(field, value);
    EXPECT_EQ(head.content_type, row.content_type);
    EXPECT_EQ(head.host, row.host);
    EXPECT_EQ(head.sec_fetch_site, row.sec_fetch_site);
    EXPECT_EQ(head.has_origin, row.has_origin);
  }
}

}  // namespace
}  // namespace orvani::hub
