#include "hub/http/http2/http2_session.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "hub/http/http2/http2_session_impl.h"
#include "platform/socket.h"
#include "hub/http/connection/would_block.h"

namespace orvani::hub {
namespace http2 {

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;

// This thread's read buffer. nghttp2 copies what it keeps of its input, so a
// buffer is needed only between a read and the feed that follows it, within
// one handler: an idle connection holds none.
[[gnu::noinline]] std::array<std::uint8_t, READ_CHUNK>& thread_read_buffer() {
  thread_local std::array<std::uint8_t, READ_CHUNK> buffer;
  return buffer;
}

// Reads that fill the buffer, in a row, before the session lets other work
// of its worker run.
constexpr int FULL_READS_BEFORE_YIELD = 4;

// Output is gathered up to this size before one write.
constexpr std::size_t WRITE_BATCH = 64 * 1024;

}  // namespace

Session::Session(Connection connection, const Routes& routes)
    : connection_(std::move(connection)),
      executor_(connection_.socket().get_executor()),
      state_(connection_.state()),
      options_(connection_.options()),
      routes_(routes),
      head_reserve_(state_.head_budget) {}

Session::~Session() {
  close();
  if (session_) nghttp2_session_del(session_);
}

void Session::begin(std::string already_read) {
  serialized([&](const Locked& locked) {
    started_ = state_.clock.now();
    if (!start(locked)) {
      close();
      return;
    }
    const NativeSocket native = connection_.socket().native_handle();
    connection_.slot().on_expiry([weak = weak_from_this(), executor = executor_, native](bool reclaimed) {
      // Closed to make room: it stops at once, as connections of the other
      // kinds do, so that the table's cap holds for the sockets too; the
      // session closes it when its turn comes. (The socket is still open:
      // the session leaves the table, under the lock held here, before it
      // closes it.)
      if (reclaimed) interrupt_socket(native);
      asio::post(executor, [weak, reclaimed] {
        if (const auto self = weak.lock()) {
          self->serialized([&](const Locked& l) { self->expired(l, reclaimed); });
        }
      });
    });
    feed(locked, reinterpret_cast<const std::uint8_t*>(already_read.data()), already_read.size());
    rearm(locked);
    if (!closed() && nghttp2_session_want_read(session_)) wait_readable();
  });
}

void Session::wait_readable() {
  connection_.read_when_readable(asio::buffer(waiting_read_),
                                 [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                   self->serialized([&](const Locked& locked) { self->on_read(locked, ec, n); });
                                 });
}

void Session::on_read(const Locked& locked, const error_code& ec, std::size_t n) {
  if (ec) return reading_done(locked, ec);
  feed(locked, waiting_read_.data(), n);
  // A read that did not fill the buffer took all there was.
  if (n == waiting_read_.size()) return read_on(locked);
  reading_done(locked, {});
}

void Session::read_on(const Locked& locked) {
  error_code ec;
  for (int full = 1; !closed() && nghttp2_session_want_read(session_); ++full) {
    if (full == FULL_READS_BEFORE_YIELD) {
      // A client that keeps the buffer full waits its turn behind the other
      // work of the worker: the wait below finds its bytes at once.
      break;
    }
    auto& buffer = thread_read_buffer();
    const std::size_t n = connection_.read_now(asio::buffer(buffer), ec);
    if (ec) break;
    feed(locked, buffer.data(), n);
    // A read that did not fill the buffer took all there was: trying again
    // would almost always find nothing, and the wait reads at once after a
    // read of its own that did not empty the socket.
    if (n < buffer.size()) break;
  }
  reading_done(locked, would_block(ec) ? error_code() : ec);
}

void Session::reading_done(const Locked& locked, const error_code& ec) {
  if (closed() || !nghttp2_session_want_read(session_)) {
    // Ended by nghttp2: what it still has to send (a GOAWAY) goes out first,
    // and the socket closes after it (send_output).
    return;
  }
  if (ec) {
    close();  // the client closed or broke the connection
    return;
  }
  rearm(locked);
  wait_readable();
}

void Session::feed(const Locked& locked, const std::uint8_t* data, std::size_t length) {
  if (closed()) return;
  last_frame_ = state_.clock.now();
  // nghttp2 keeps no closed stream (see start()) and so ignores DATA on one,
  // without a callback; a DATA frame on a stream the client had ended is a
  // STREAM_CLOSED error, judged once nghttp2 has taken every frame before it.
  std::size_t fed = 0;
  std::size_t pos = 0;
  Http2FrameHead head;
  while (frames_.next(data, length, pos, head)) {
    const bool flood = count_frame(locked, head, data, length, pos);
    if (head.type != NGHTTP2_DATA && !flood) continue;
    const std::size_t begins = pos >= Http2FrameScanner::HEAD_SIZE ? pos - Http2FrameScanner::HEAD_SIZE : 0;
    if (!receive(locked, data + fed, begins - fed) || closed()) return send_output(locked);
    fed = begins;
    if (flood) {
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return send_output(locked);
    }
    if (client_ids_.ended_by_client(head.stream_id)) {
      nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
      return send_output(locked);  // nghttp2 takes no more input
    }
  }
  receive(locked, data + fed, length - fed);
  send_output(locked);
}

bool Session::count_frame(const Locked&, const Http2FrameHead& head, const std::uint8_t* data, std::size_t length,
                          std::size_t pos) {
  switch (head.type) {
    case NGHTTP2_HEADERS:
      earned_ += HTTP2_FLOOD_PER_REQUEST;
      return false;
    case NGHTTP2_CONTINUATION:
      return false;  // part of a head, bounded by nghttp2
    case NGHTTP2_DATA: {
      std::uint32_t payload = head.length;
      // Padded: the pad length is the payload's first byte, when it has come.
      if ((head.flags & NGHTTP2_FLAG_PADDED) != 0 && head.length != 0 && pos < length) {
        payload = head.length - 1 - std::min<std::uint32_t>(head.length - 1, data[pos]);
      }
      if (payload != 0) {
        payload_bytes_ += payload;
        return false;
      }
      break;
    }
    default:
      break;  // WINDOW_UPDATE, PING, SETTINGS, PRIORITY, RST_STREAM, GOAWAY, unknown types
  }
  // A large frame of this kind (padding, an unknown type) costs its KiBs too.
  idle_frames_ += 1 + head.length / 1024;
  if (idle_frames_ <= HTTP2_FLOOD_ALLOWANCE) return false;
  const Tick age = last_frame_ - started_;
  const std::uint64_t allowed = HTTP2_FLOOD_ALLOWANCE + earned_ + (payload_bytes_ + reply_bytes_) / 1024 +
                                age * HTTP2_FLOOD_PER_SECOND / 1000;
  return idle_frames_ > allowed;
}

bool Session::receive(const Locked&, const std::uint8_t* data, std::size_t length) {
  if (length == 0) return true;
  const ssize_t consumed = nghttp2_session_mem_recv(session_, data, length);
  if (consumed >= 0) return true;
  // Errors nghttp2 does not turn into a GOAWAY itself: out of memory, and a
  // client that floods the output queue or a header block.
  const bool flood = consumed == NGHTTP2_ERR_FLOODED || consumed == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
  nghttp2_session_terminate_session(session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_INTERNAL_ERROR);
  return false;
}

void Session::send_output(const Locked& locked) {
  if (writing_ || closed()) return;
  pump_output(locked);
}

void Session::pump_output(const Locked& locked) {
  if (!write_now(locked)) return;
  if (writing_) {
    connection_.wait_writable([self = shared_from_this()](const error_code& ec) {
      self->serialized([&](const Locked& l) { self->on_writable(l, ec); });
    });
    rearm(locked);
    return;
  }
  close_when_done(locked);
  rearm(locked);  // streams may have ended with what was sent
}

bool Session::write_now(const Locked&) {
  for (;;) {
    if (out_sent_ == out_.size()) {
      out_.clear();
      out_sent_ = 0;
      while (out_.size() < WRITE_BATCH) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close();
          return false;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out_.empty()) return true;
    }
    // Most batches fit into the socket's send buffer at once: writing them
    // directly saves the scheduler round trip of a wait.
    error_code ec;
    const std::size_t written = connection_.write_now(asio::buffer(out_.data() + out_sent_, out_.size() - out_sent_), ec);
    if (ec) {
      close();
      return false;
    }
    out_sent_ += written;
    if (out_sent_ != out_.size()) {
      // From the first wait, and from each step of progress after it.
      if (written != 0 || !writing_) connection_.deadlines().writing();
      writing_ = true;
      return true;
    }
    writing_ = false;
  }
}

void Session::on_writable(const Locked& locked, const error_code& ec) {
  if (closed()) return;
  if (ec) {
    close();
    return;
  }
  pump_output(locked);
}

void Session::close_when_done(const Locked&) {
  if (!writing_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
}

void Session::rearm(const Locked&) {
  if (closed()) return;
  if (!ending_ && !nghttp2_session_want_read(session_)) {
    // Ended, by either side: what is left to send gets a short grace, and
    // the connection may make room at the cap meanwhile.
    ending_ = true;
    connection_.deadlines().closing(last_frame_);
  }
  // While output waits for the socket, the write's deadline holds (told by
  // write_now).
  if (ending_ || writing_) return;
  if (streams_.empty()) {
    armed_ = NO_DEADLINE;
    connection_.deadlines().idle(last_frame_);
    if (out_.capacity() > READ_CHUNK) out_ = std::string();  // an idle connection keeps no large batch
    return;
  }
  if (armed_ == NO_DEADLINE) armed_ = state_.clock.after(options_.request_timeout);
  // Busy while a stream is; else nothing of it has reached a route, and it
  // may make room at the cap.
  connection_.deadlines().streams(armed_, busy_ > 0, last_frame_);
}

void Session::expired(const Locked& locked, bool reclaimed) {
  if (closed()) return;
  const Tick now = state_.clock.now();
  if (reclaimed) {
    // Out of the table already, and shut down at the socket (see begin()).
    close();
    return;
  }
  if (ending_ || (writing_ && connection_.deadlines().told() <= now)) {
    // The client took nothing for request_timeout, or did not take the
    // GOAWAY within its grace: more frames would only queue behind.
    close();
    return;
  }
  if (writing_) {
    connection_.deadlines().again();  // an expiry for a deadline before the write's
    return;
  }
  const Tick stall = static_cast<Tick>(options_.request_timeout.count());
  Tick next = NO_DEADLINE;
  for (auto& [id, stream] : streams_) {
    if (!has_deadline(stream.state)) continue;
    if (stream.progress + stall <= now) {
      reset(locked, id, stream, NGHTTP2_CANCEL);
    } else {
      next = std::min(next, stream.progress + stall + static_cast<Tick>(state_.table.sweep_interval().count()));
    }
  }
  if (!streams_.empty()) {
    // The slot's deadline was cleared: NO_DEADLINE here is kept as one.
    armed_ = next;
    connection_.deadlines().streams(next, busy_ > 0, last_frame_);
  } else if (connection_.deadlines().idle_passed(now)) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  } else {
    armed_ = NO_DEADLINE;  // the streams ended meanwhile
    rearm(locked);
  }
  send_output(locked);
}

}  // namespace http2

void start_http2(Connection connection, std::string already_read, const Routes& routes) {
  const auto session = std::make_shared<http2::Session>(std::move(connection), routes);
  session->begin(std::move(already_read));
}

}  // namespace orvani::hub
