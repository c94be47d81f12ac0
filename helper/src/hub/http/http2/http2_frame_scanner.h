#pragma once
// Finds the frame heads in what an HTTP/2 client sends, as it arrives in
// pieces of any size: the 24-byte connection preface, then frames, each a
// 9-byte head and the payload its length gives. It reads the stream as
// nghttp2 does while nghttp2 accepts it; once nghttp2 has ended the session,
// what it finds no longer matters.
//
// One per connection, used under its session's lock only.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvani::hub {

struct Http2FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream_id = 0;
};

class Http2FrameScanner {
 public:
  static constexpr std::size_t HEAD_SIZE = 9;

  // Scans `data[pos, length)` up to the end of the next frame head, which it
  // returns in `head` (true); or to the end of the piece (false). `pos` is
  // left just past what was scanned, so that the frame began at
  // `pos - HEAD_SIZE`, or in an earlier piece when that is below zero.
  // Inline: it runs for every read, and nearly always finds whole heads.
  bool next(const std::uint8_t* data, std::size_t length, std::size_t& pos, Http2FrameHead& head) {
    while (pos < length) {
      if (skip_ > 0) {
        const std::uint64_t n = skip_ < length - pos ? skip_ : length - pos;
        pos += static_cast<std::size_t>(n);
        skip_ -= n;
      } else if (have_ == 0 && length - pos >= HEAD_SIZE) {
        head = parse(data + pos);
        pos += HEAD_SIZE;
        skip_ = head.length;
        return true;
      } else {
        return next_in_parts(data, length, pos, head);
      }
    }
    return false;
  }

 private:
  static Http2FrameHead parse(const std::uint8_t* h);
  // A head that the pieces cut.
  bool next_in_parts(const std::uint8_t* data, std::size_t length, std::size_t& pos, Http2FrameHead& head);

  std::uint64_t skip_ = 24;  // bytes of the preface or of a payload still to pass
  std::array<std::uint8_t, HEAD_SIZE> head_{};
  std::size_t have_ = 0;     // bytes of the next head so far
};

}  // namespace orvani::hub
