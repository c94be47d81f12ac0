// Bytes -> a client's byte stream, after the HTTP/2 connection preface, into
// the connection step (which must pick HTTP/2) and the nghttp2 session, wired
// to the real route table, over a TCP connection on 127.0.0.1.
//
// The server's output must be whole frames, the first its SETTINGS, each of a
// type and size a server may send on the stream it names; the header blocks
// decode (HPACK, in order) to replies with a 3-digit :status, a Date
// (29 characters) and a Content-Length, and a stream's DATA up to END_STREAM
// adds up to its Content-Length. No reply is 404.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "loopback.h"
#include "hub/http/server/first_bytes.h"

namespace {

using orvani::fuzz::printable;

// Wire values of the HTTP/2 frame types. PRIORITY (2) and PUSH_PROMISE (5) have no name here, so
// check() aborts on them through its default case.
constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7,
                       WINDOW_UPDATE = 8, CONTINUATION = 9;
// END_STREAM and ACK share bit 0x1: the frame type decides the meaning, ACK on SETTINGS and PING,
// END_STREAM on DATA and HEADERS.
constexpr std::uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIORITY_FLAG = 0x20;

// Owns the HPACK decoder. Copying is deleted because two owners would free the same decoder twice.
// The call inside FUZZ_CHECK runs in every build, since the macro does not depend on NDEBUG.
struct Inflater {
  Inflater() { FUZZ_CHECK(nghttp2_hd_inflate_new(&inflater) == 0, "no HPACK inflater"); }
  ~Inflater() { nghttp2_hd_inflate_del(inflater); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  nghttp2_hd_inflater* inflater = nullptr;
};

// What one stream has carried so far. content_length stays empty until a reply's header block has
// decoded, which on_data() uses to tell whether DATA may arrive yet.
struct StreamSeen {
  std::optional<std::size_t> content_length;
  std::size_t data = 0;
};

// Checks the output of one connection. The HPACK table, the open header block and the per-stream
// totals carry over from frame to frame, so each connection needs a fresh checker.
class FrameChecker {
 public:
  explicit FrameChecker(std::string context) : context_(std::move(context)) {}

  // Cuts the output into frames of a 9-byte header and a payload, and aborts at the first broken
  // rule. Empty output passes, because the loop that looks for the first SETTINGS never runs.
  void check(std::string_view out) {
    bool first = true;
    while (!out.empty()) {
      fail_unless(out.size() >= 9, "a partial frame header");
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(out[i]); };
      // The length is 24 bits, big-endian, and leaves out the 9 header bytes: 00 01 02 gives 258,
      // so the frame takes 267 bytes.
      const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
      const std::uint8_t type = byte(3);
      const std::uint8_t flags = byte(4);
      fail_unless((byte(5) & 0x80) == 0, "the reserved bit is set");
      const std::uint32_t stream = (std::uint32_t{byte(5)} << 24) | (std::uint32_t{byte(6)} << 16) |
                                   (std::uint32_t{byte(7)} << 8) | byte(8);
      fail_unless(length <= 16384, "a frame larger than the default maximum");
      fail_unless(out.size() >= 9 + length, "a partial frame");
      const std::string_view payload = out.substr(9, length);
      out.remove_prefix(9 + length);
      if (first) fail_unless(type == SETTINGS && !(flags & ACK), "the first frame is not the server's SETTINGS");
      first = false;
      // Until END_HEADERS arrives, only CONTINUATION on the same stream may follow; even a PING or
      // a frame of another stream breaks the block.
      if (continuing_) fail_unless(type == CONTINUATION && stream == block_stream_, "header block interrupted");
      switch (type) {
        case SETTINGS:
          // Each setting takes 6 bytes, so a payload of 12 holds two; an acknowledgement must be
          // empty.
          fail_unless(stream == 0 && length % 6 == 0 && (!(flags & ACK) || length == 0), "bad SETTINGS");
          break;
        case PING:
          fail_unless(stream == 0 && length == 8, "bad PING");
          break;
        case GOAWAY:
          fail_unless(stream == 0 && length >= 8, "bad GOAWAY");
          break;
        case WINDOW_UPDATE:
          fail_unless(length == 4, "bad WINDOW_UPDATE");
          break;
        case RST_STREAM:
          fail_unless(stream != 0 && length == 4, "bad RST_STREAM");
          break;
        case HEADERS:
          fail_unless(stream % 2 == 1, "HEADERS on a stream the client did not open");
          start_block(stream, flags, payload);
          break;
        case CONTINUATION:
          fail_unless(continuing_, "CONTINUATION outside a header block");
          // Fragments are joined before decoding, since a header field may straddle two frames.
          block_ += payload;
          if (flags & END_HEADERS) end_block();
          break;
        case DATA:
          on_data(stream, flags, payload);
          break;
        default:
          fail_unless(false, "a frame type the server never sends: " + std::to_string(type));
      }
    }
    fail_unless(!continuing_, "unfinished header block");
  }

 private:
  void fail_unless(bool ok, const std::string& what) { FUZZ_CHECK(ok, what + "\n" + context_); }

  // Strips the pad-length byte and the padding. With 10 bytes of which the first is 3, 6 remain. A
  // pad length equal to or above the payload size is refused first, as the subtraction would wrap
  // around.
  static std::string_view unpad(std::uint8_t flags, std::string_view payload, bool& ok) {
    ok = true;
    if (flags & PADDED) {
      if (payload.empty() || static_cast<std::uint8_t>(payload[0]) >= payload.size()) return ok = false, payload;
      const std::size_t pad = static_cast<std::uint8_t>(payload[0]);
      payload = payload.substr(1, payload.size() - 1 - pad);
    }
    return payload;
  }

  void start_block(std::uint32_t stream, std::uint8_t flags, std::string_view payload) {
    bool ok = false;
    payload = unpad(flags, payload, ok);
    fail_unless(ok, "bad padding");
    // The 5 priority bytes (stream dependency and weight) come after the pad-length byte, so they
    // can be dropped only once unpad() has run.
    if (flags & PRIORITY_FLAG) {
      fail_unless(payload.size() >= 5, "bad priority");
      payload.remove_prefix(5);
    }
    block_stream_ = stream;
    block_end_stream_ = flags & END_STREAM;
    block_.assign(payload);
    continuing_ = !(flags & END_HEADERS);
    if (!continuing_) end_block();
  }

  // Decodes the collected block and records the reply's length for its stream. Every block must be
  // a full reply, so trailers or an interim reply without these fields would abort.
  void end_block() {
    continuing_ = false;
    auto in = reinterpret_cast<const std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    std::optional<unsigned> status;
    bool date = false;
    std::optional<std::size_t> length;
    bool first = true;
    for (;;) {
      nghttp2_nv nv;
      int inflate_flags = 0;
      // Each call yields at most one field and reports the bytes it used, hence the loop. The last
      // argument, 1, says that the input holds the whole block.
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_.inflater, &nv, &inflate_flags, in, left, 1);
      fail_unless(used >= 0, "a header block that does not decode");
      in += used;
      left -= static_cast<std::size_t>(used);
      if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (first) {
          fail_unless(name == ":status" && value.size() == 3 &&
                          value.find_first_not_of("0123456789") == std::string_view::npos,
                      "a reply without :status first");
          status = static_cast<unsigned>(std::stoul(std::string(value)));
        } else if (name == "date") {
          fail_unless(!date && orvani::fuzz::is_http_date(value), "bad or repeated date " + printable(value));
          date = true;
        } else if (name == "content-length") {
          // At most 15 digits, so std::stoull cannot overflow; the digit check keeps it from
          // throwing.
          fail_unless(!length && !value.empty() && value.size() < 16 &&
                          value.find_first_not_of("0123456789") == std::string_view::npos,
                      "bad or repeated content-length");
          length = std::stoull(std::string(value));
        } else {
          fail_unless(name == "content-type", "an unexpected header " + printable(name));
        }
        first = false;
      }
      if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Readies the decoder for the next block while keeping its dynamic table, on which later
        // blocks may depend.
        nghttp2_hd_inflate_end_headers(inflater_.inflater);
        break;
      }
      if (used == 0 && left == 0) break;
    }
    fail_unless(status && date && length, "a reply without :status, date or content-length");
    fail_unless(*status != 404, "a request was answered 404");
    StreamSeen& seen = streams_[block_stream_];
    fail_unless(!seen.content_length, "two replies on one stream");
    seen.content_length = length;
  }

  // Padding is removed before counting, as Content-Length covers only the body. The total may
  // never exceed the announced length, but must equal it only at END_STREAM: of 10 announced
  // bytes, 4 then 6 pass, while 4 with END_STREAM abort.
  void on_data(std::uint32_t stream, std::uint8_t flags, std::string_view payload) {
    bool ok = false;
    payload = unpad(flags, payload, ok);
    fail_unless(ok && stream != 0, "bad DATA");
    const auto it = streams_.find(stream);
    fail_unless(it != streams_.end() && it->second.content_length, "DATA before the reply's headers");
    it->second.data += payload.size();
    fail_unless(it->second.data <= *it->second.content_length, "more DATA than the content-length");
    if (flags & END_STREAM) {
      fail_unless(it->second.data == *it->second.content_length, "less DATA than the content-length");
    }
  }

  std::string context_;
  Inflater inflater_;
  std::map<std::uint32_t, StreamSeen> streams_;
  std::string block_;
  std::uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  bool continuing_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(orvani::hub::HTTP2_PREFACE);
  input.append(reinterpret_cast<const char*>(data), size);
  const std::string output = orvani::fuzz::exchange_with_hub(input);

  FrameChecker checker("input " + printable(input) + "\noutput " + printable(output));
  checker.check(output);
  return 0;
}
