#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hub/http/client_stream_ids.h"

namespace orvani::hub {
namespace {

struct Frame {
  std::int32_t id;
  bool admitted;
};

TEST(ClientStreamIds, RefusesOnlyIdsTheClientSkipped) {
  const struct {
    const char* name;
    std::vector<Frame> frames;  // HEADERS frames in the order the client sends them
  } rows[] = {
      {"consecutive ids; trailers and late frames on ids opened earlier",
       {{1, true}, {3, true}, {5, true}, {3, true}, {1, true}, {5, true}, {7, true}}},
      {"a jump skips the ids between it",
       {{1, true}, {7, true}, {3, false}, {5, false}, {1, true}, {7, true}, {9, true}}},
      {"the first stream may skip", {{5, true}, {1, false}, {3, false}, {5, true}}},
      {"several jumps, each range kept",
       {{3, true}, {9, true}, {15, true}, {1, false}, {5, false}, {7, false}, {11, false}, {13, false}, {9, true},
        {3, true}, {15, true}, {17, true}}},
      {"the largest id", {{1, true}, {2147483647, true}, {2147483645, false}, {3, false}, {1, true}}},
      {"even ids and 0 are nghttp2's", {{1, true}, {8, true}, {2, true}, {0, true}, {5, true}, {4, true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientStreamIds ids;
    for (const Frame& frame : row.frames) {
      EXPECT_EQ(ids.admits_headers(frame.id), frame.admitted) << "stream " << frame.id;
    }
  }
}

TEST(ClientStreamIds, KeepsTheNewestRangesOnly) {
  // Every stream skips one id: one range per stream.
  ClientStreamIds ids;
  const std::int32_t streams = static_cast<std::int32_t>(ClientStreamIds::MAX_RANGES) + 10;
  for (std::int32_t n = 0; n < streams; ++n) ASSERT_TRUE(ids.admits_headers(4 * n + 3));
  // Skipped: 1, 5, 9, ...; the ten oldest ranges are gone and their ids only ignored.
  for (std::int32_t n = 0; n < 10; ++n) EXPECT_TRUE(ids.admits_headers(4 * n + 1)) << 4 * n + 1;
  for (std::int32_t n = 10; n < streams; ++n) EXPECT_FALSE(ids.admits_headers(4 * n + 1)) << 4 * n + 1;
}

}  // namespace
}  // namespace orvani::hub
