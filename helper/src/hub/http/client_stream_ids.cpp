#include "hub/http/client_stream_ids.h"

#include <algorithm>

namespace orvani::hub {

bool ClientStreamIds::admits_headers(std::int32_t id) {
  if (id <= 0 || id % 2 == 0) return true;
  if (id >= next_) {
    if (id > next_) {
      if (skipped_.size() == MAX_RANGES) skipped_.pop_front();
      skipped_.push_back({static_cast<std::int32_t>(next_), id - 2});
    }
    next_ = std::int64_t{id} + 2;
    return true;
  }
  // The first range that ends at or after `id`: the only one that can hold it.
  const auto range =
      std::lower_bound(skipped_.begin(), skipped_.end(), id, [](const Range& r, std::int32_t v) { return r.last < v; });
  return range == skipped_.end() || id < range->first;
}

}  // namespace orvani::hub
