#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hub/http/server/first_bytes.h"
#include "hub/http/http2/http2_frame_scanner.h"

namespace orvani::hub {
namespace {

std::string frame(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t id) {
  std::string f;
  f += static_cast<char>(length >> 16);
  f += static_cast<char>(length >> 8);
  f += static_cast<char>(length);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(id >> 24);
  f += static_cast<char>(id >> 16);
  f += static_cast<char>(id >> 8);
  f += static_cast<char>(id);
  return f + std::string(length, 'p');
}

struct Found {
  std::uint8_t type;
  std::uint8_t flags;
  std::int32_t id;
  std::uint32_t length;
  std::size_t begins;  // offset of the frame in the whole stream
  bool operator==(const Found&) const = default;
};

// Scans `stream` in pieces of at most `piece` bytes; `begins` is worked out
// from what next() leaves in `pos`, as the session does.
std::vector<Found> scan(const std::string& stream, std::size_t piece) {
  Http2FrameScanner scanner;
  std::vector<Found> found;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::string part = stream.substr(at, piece);
    const auto* data = reinterpret_cast<const std::uint8_t*>(part.data());
    std::size_t pos = 0;
    Http2FrameHead head;
    while (scanner.next(data, part.size(), pos, head)) {
      // A head that began in an earlier piece: the session can only cut the
      // input at this piece's start, which nghttp2 has not acted on yet.
      const std::size_t begins = at + pos - Http2FrameScanner::HEAD_SIZE;
      found.push_back({head.type, head.flags, head.stream_id, head.length, begins});
    }
    EXPECT_EQ(pos, part.size());
  }
  return found;
}

TEST(Http2FrameScanner, FindsEveryHeadHoweverTheBytesArrive) {
  const std::string preface(HTTP2_PREFACE);
  const struct {
    const char* name;
    std::string stream;
    std::vector<Found> heads;
  } rows[] = {
      {"the preface alone", preface, {}},
      {"SETTINGS, HEADERS and DATA",
       preface + frame(0, 4, 0, 0) + frame(13, 1, 5, 1) + frame(4, 0, 1, 1),
       {{4, 0, 0, 0, 24}, {1, 5, 1, 13, 33}, {0, 1, 1, 4, 55}}},
      {"the reserved bit of the stream id is not part of it",
       preface + frame(0, 0, 0, 0x80000003u) + frame(2, 8, 0, 0x7fffffffu),
       {{0, 0, 3, 0, 24}, {8, 0, 0x7fffffff, 2, 33}}},
      {"a payload of the largest length", preface + frame(16384, 0, 0, 1) + frame(0, 3, 0, 1),
       {{0, 0, 1, 16384, 24}, {3, 0, 1, 0, 24 + 9 + 16384}}},
      {"a head cut off at the end", preface + frame(0, 6, 0, 0) + frame(0, 0, 0, 1).substr(0, 5),
       {{6, 0, 0, 0, 24}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scan(row.stream, row.stream.size()), row.heads) << "whole";
    EXPECT_EQ(scan(row.stream, 1), row.heads) << "a byte at a time";
    for (std::size_t piece : {2u, 5u, 9u, 10u, 23u, 25u, 4096u}) {
      EXPECT_EQ(scan(row.stream, piece), row.heads) << "pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace orvani::hub
