#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hub/http/http2/client_stream_ids.h"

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

TEST(ClientStreamIds, KeepsWhichStreamsTheClientEnded) {
  const struct {
    const char* name;
    std::vector<std::int32_t> ended;  // in the order the streams close
    std::vector<std::int32_t> yes;
    std::vector<std::int32_t> no;
  } rows[] = {
      {"none", {}, {}, {1, 3, 0, -1}},
      {"in order", {1, 3, 5, 7}, {1, 3, 5, 7}, {9, 2, 0}},
      {"out of order, joined into one", {5, 1, 7, 3}, {1, 3, 5, 7}, {9, 11}},
      {"a stream the server reset leaves a gap", {1, 3, 7, 9}, {1, 3, 7, 9}, {5, 11}},
      {"the gap closed later", {1, 5, 3}, {1, 3, 5}, {7}},
      {"twice the same", {3, 3, 1}, {1, 3}, {5}},
      {"even ids and 0 are never streams of the client", {2, 0, 1}, {1}, {2, 0}},
      {"the largest id", {2147483647, 1}, {1, 2147483647}, {3, 2147483645}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientStreamIds ids;
    for (const std::int32_t id : row.ended) ids.ended(id);
    for (const std::int32_t id : row.yes) EXPECT_TRUE(ids.ended_by_client(id)) << id;
    for (const std::int32_t id : row.no) EXPECT_FALSE(ids.ended_by_client(id)) << id;
  }
}

TEST(ClientStreamIds, KeepsTheNewestEndedRangesOnly) {
  // Every other stream reset by the server: one range per ended stream.
  ClientStreamIds ids;
  const std::int32_t streams = static_cast<std::int32_t>(ClientStreamIds::MAX_RANGES) + 10;
  for (std::int32_t n = 0; n < streams; ++n) ids.ended(4 * n + 1);
  for (std::int32_t n = 0; n < 10; ++n) EXPECT_FALSE(ids.ended_by_client(4 * n + 1)) << 4 * n + 1;
  for (std::int32_t n = 10; n < streams; ++n) EXPECT_TRUE(ids.ended_by_client(4 * n + 1)) << 4 * n + 1;
  // Consecutive ids cost one range, however many.
  ClientStreamIds consecutive;
  for (std::int32_t id = 1; id < 200001; id += 2) consecutive.ended(id);
  for (const std::int32_t id : {1, 99999, 199999}) EXPECT_TRUE(consecutive.ended_by_client(id)) << id;
}

}  // namespace
}  // namespace orvani::hub
