#include "hub/http/http2/client_stream_ids.h"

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

void ClientStreamIds::ended(std::int32_t id) {
  if (id <= 0 || id % 2 == 0) return;
  // The first range that ends at id - 2 or later: the one that holds `id`,
  // ends just before it, or comes after it.
  auto range = std::lower_bound(ended_.begin(), ended_.end(), id,
                                [](const Range& r, std::int32_t v) { return std::int64_t{r.last} + 2 < v; });
  if (range != ended_.end() && range->first <= id) {
    if (range->last >= id) return;
    range->last = id;  // ends just before it
    const auto next = range + 1;
    if (next != ended_.end() && next->first == std::int64_t{id} + 2) {
      range->last = next->last;
      ended_.erase(next);
    }
    return;
  }
  if (range != ended_.end() && range->first == std::int64_t{id} + 2) {
    range->first = id;
    return;
  }
  ended_.insert(range, Range{id, id});
  if (ended_.size() > MAX_RANGES) ended_.pop_front();
}

bool ClientStreamIds::ended_by_client(std::int32_t id) const {
  if (id <= 0 || id % 2 == 0) return false;
  const auto range =
      std::lower_bound(ended_.begin(), ended_.end(), id, [](const Range& r, std::int32_t v) { return r.last < v; });
  return range != ended_.end() && range->first <= id;
}

}  // namespace orvani::hub
