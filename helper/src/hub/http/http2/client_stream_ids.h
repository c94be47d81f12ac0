#pragma once
// Which stream ids an HTTP/2 client may still open. Opening stream N closes
// every idle stream below N, so a HEADERS frame on an id the client skipped
// over is a connection error (PROTOCOL_ERROR). nghttp2 only sees "at or below
// the highest id" and ignores such a frame, because it cannot tell a skipped id
// from one the client opened earlier (whose trailers may still come after a
// reset). This record tells them apart.
//
// It also keeps which closed streams the client had ended (END_STREAM or
// RST_STREAM from the client): a DATA or HEADERS frame on such a stream is a
// connection error (STREAM_CLOSED). nghttp2 would tell that from the closed
// streams it keeps, but without a MAX_CONCURRENT_STREAMS setting it keeps
// every one until the connection ends, about 300 bytes a request; the session
// has it keep none, and this record holds ranges of ids instead.
//
// One per connection, used under its session's lock only.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace orvani::hub {

class ClientStreamIds {
 public:
  // Skipped ids are kept as one range per jump, the newest this many. An id in
  // a range dropped from the front is no longer refused (nghttp2 ignores its
  // frames), so a client that skips on every stream costs bounded memory.
  static constexpr std::size_t MAX_RANGES = 1024;

  // Records a HEADERS frame from the client on stream `id`, before nghttp2
  // acts on it. False when the frame would open a stream the client skipped.
  // Even ids and 0 are left to nghttp2 (they are connection errors there).
  bool admits_headers(std::int32_t id);

  // Records that stream `id` closed after the client had ended its side.
  // Ended ids are kept as ranges, the newest MAX_RANGES of them: a frame on an
  // id in a range dropped from the front is only ignored, as on a stream the
  // server reset.
  void ended(std::int32_t id);
  // True when the client had ended stream `id` before it closed: a DATA or
  // HEADERS frame on it is then a STREAM_CLOSED error.
  bool ended_by_client(std::int32_t id) const;

 private:
  struct Range {
    std::int32_t first;  // odd, both ends in the range
    std::int32_t last;
  };

  std::int64_t next_ = 1;      // the lowest odd id the client has neither opened nor skipped
  std::deque<Range> skipped_;  // ascending, disjoint
  std::deque<Range> ended_;    // ascending, disjoint, never adjacent
};

}  // namespace orvani::hub
