/*
 * Decodes the nine bytes of a frame head, gathering them in head_ first when reads split them.
 */
#include "hub/http/http2/http2_frame_scanner.h"

#include <algorithm>
#include <cstring>

namespace orvani::hub {

Http2FrameHead Http2FrameScanner::parse(const std::uint8_t* h) {
  Http2FrameHead head;
  head.length = std::uint32_t{h[0]} << 16 | std::uint32_t{h[1]} << 8 | std::uint32_t{h[2]};
  head.type = h[3];
  head.flags = h[4];
  // The id's top bit is reserved in HTTP/2: masked off, it cannot make the id negative.
  head.stream_id = static_cast<std::int32_t>((std::uint32_t{h[5]} & 0x7f) << 24 | std::uint32_t{h[6]} << 16 |
                                             std::uint32_t{h[7]} << 8 | std::uint32_t{h[8]});
  return head;
}

bool Http2FrameScanner::next_in_parts(const std::uint8_t* data, std::size_t length, std::size_t& pos,
                                      Http2FrameHead& head) {
  // Takes only what the head still lacks: with 4 bytes held and 20 at hand, 5.
  const std::size_t n = std::min(HEAD_SIZE - have_, length - pos);
  std::memcpy(head_.data() + have_, data + pos, n);
  have_ += n;
  pos += n;
  if (have_ < HEAD_SIZE) return false;
  // next() parses whole heads in place only while this is zero.
  have_ = 0;
  head = parse(head_.data());
  skip_ = head.length;
  return true;
}

}  // namespace orvani::hub
