#include "hub/routes/request.h"

namespace orvani::hub {

void RequestHead::keep_field(HeadField field, std::string_view value) {
  const auto keep_first = [value](std::optional<std::string>& kept) {
    if (!kept) kept.emplace(value);
  };
  switch (field) {
    case HeadField::ContentType: keep_first(content_type); break;
    case HeadField::Host: keep_first(host); break;
    case HeadField::Origin: has_origin = true; break;
    case HeadField::SecFetchSite: keep_first(sec_fetch_site); break;
  }
}

}  // namespace orvani::hub
