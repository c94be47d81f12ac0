#pragma once
// The HTTP/2 session's class, shared by its sources, each a role of its own:
//   http2_session.cpp       the pumps: reading and feeding nghttp2, writing its
//                           output, the deadlines and the close
//   http2_callbacks.cpp     nghttp2's set-up and its callbacks, thin forwarders
//   http2_streams.cpp       serving a stream: its head, route work and reply
//   http2_flow_control.cpp  request bodies against the window and the body budget
// Private to the session: nothing else includes it.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/http/http2/client_stream_ids.h"
#include "hub/http/connection/connection.h"
#include "hub/http/http2/http2_frame_scanner.h"
#include "hub/http/http2/http2_session.h"
#include "hub/http/http2/http2_stream.h"
#include "hub/http/connection/server_state.h"
#include "hub/http/http2/session_memory.h"
#include "hub/routes/routes.h"

namespace orvani::hub::http2 {

namespace asio = boost::asio;
using boost::system::error_code;

// nghttp2's read callback for a reply's body (http2_callbacks.cpp): the
// source is the reply's Http2Stream.
ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                  nghttp2_data_source* source, void* user);

// Proof that the caller holds its session's lock: only the session makes
// one, in serialized(), for as long as it holds the lock. A method that needs
// the lock takes one.
class Locked {
 public:
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  friend class Session;
  Locked() = default;
};

// The session runs in the handlers of its socket's waits, of its streams'
// route work's replies and of its wake-ups (slot expiry, body budget), all on
// its worker; each runs under mutex_ (serialized), so they run one at a time
// (the route work itself runs elsewhere, outside the lock). A lock costs less
// per request than dispatching every handler through a strand. Nothing
// called under the lock calls back into the session: Asio and the wake-ups
// only ever post.
//
// Ownership: the session is owned by its pending handlers alone (each holds a
// shared_ptr), and it owns its socket and its slot. No handler is stored in
// the session, so once nothing is pending (the socket closed, or the runtime
// stopped and dropped its handlers) the session is freed, and with it the
// slot. Every handler holds its shared_ptr while it holds the lock, so
// nothing frees the session under its own lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Connection connection, const Routes& routes);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts serving. The caller holds a shared_ptr to the session until this
  // returns.
  void begin(std::string already_read);

  // ---- What nghttp2's callbacks forward to (http2_callbacks.cpp). Each runs
  // within a call into nghttp2 made under the lock; nonzero fails the callback.
  const Locked& locked() const { return *locked_; }
  int begin_frame(const Locked&, const nghttp2_frame_hd& head);
  int open_stream(const Locked&, std::int32_t id);
  // Inlined into its callback, which runs for every header field: the
  // session's sources compile as one unit (CMakeLists.txt).
  [[gnu::always_inline]] inline int take_field(const Locked&, std::int32_t id, std::string_view name,
                                               std::string_view value);
  int frame_received(const Locked&, const nghttp2_frame& frame);
  int receive_body(const Locked&, std::int32_t id, const std::uint8_t* data, std::size_t length);
  int stream_closed(const Locked&, std::int32_t id);
  int frame_sent(const Locked&, const nghttp2_frame& frame);
  ssize_t read_reply_body(const Locked&, Http2Stream& stream, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* data_flags);

 private:
  // Runs `f(locked)` under the lock, ending the connection if it throws: what
  // every handler runs.
  template <class F>
  void serialized(F&& f);

  // ---- Set-up (http2_callbacks.cpp): false when nghttp2 could not be set up.
  bool start(const Locked&);

  // ---- The pumps (http2_session.cpp).
  // Waits for input, reading its first bytes into waiting_read_.
  void wait_readable();
  // Input came (`n` bytes in waiting_read_), or the wait failed.
  void on_read(const Locked&, const error_code& ec, std::size_t n);
  // Reads on, through this thread's buffer, after a waiting read that filled
  // waiting_read_.
  void read_on(const Locked&);
  // After the reads of one turn: waits again, or closes the connection the
  // client ended or broke (`ec`).
  void reading_done(const Locked&, const error_code& ec);
  void feed(const Locked&, const std::uint8_t* data, std::size_t length);
  // Hands input to nghttp2; false when that ended the session.
  bool receive(const Locked&, const std::uint8_t* data, std::size_t length);
  // Scores the frame whose head the scanner found (its payload, if any,
  // starts at data[pos] when pos < length): true when the connection has
  // sent more frames without request payload than it may (see
  // HTTP2_FLOOD_ALLOWANCE).
  bool count_frame(const Locked&, const Http2FrameHead& head, const std::uint8_t* data, std::size_t length,
                   std::size_t pos);
  // Writes what nghttp2 has to send: directly while the socket takes it, then
  // waits for the socket to take more (one wait at a time).
  void send_output(const Locked&);
  // Writes, then waits for the socket or, with nothing left, closes a
  // connection that is done.
  void pump_output(const Locked&);
  // Writes output until the socket takes no more: true unless the
  // connection had to be closed; writing_ says whether some is left.
  bool write_now(const Locked&);
  // The socket can take more (or failed) after send_output waited.
  void on_writable(const Locked&, const error_code& ec);
  // Closes the connection once nghttp2 wants neither to read nor to write.
  void close_when_done(const Locked&);
  // Closes the connection (Connection::close); idempotent. Also run by the
  // destructor, when no handler can hold the lock any more.
  void close() { connection_.close(); }
  bool closed() const { return !connection_.is_open(); }

  // ---- Deadlines (http2_session.cpp).
  // Tells the slot when this connection next needs looking at and what it
  // does: once the session has ended (nghttp2 wants no more input), idle
  // for closing_grace; while output waits for the socket, busy until the
  // write's last progress plus request_timeout; with no stream open, idle
  // until idle_timeout after the last frame; else, until the earliest time a
  // stream stalls (kept while streams only make progress), busy while a
  // stream is (is_busy) and only receiving (so reclaimable at the cap)
  // otherwise.
  void rearm(const Locked&);
  // The slot's deadline passed (or, `reclaimed`, the connection is closed to
  // make room): closes a connection whose write made no progress, or that
  // was reclaimed or ended and is past its grace; resets the streams that
  // stalled; ends an idle connection with GOAWAY.
  void expired(const Locked&, bool reclaimed);

  // Nodes: a stream stays where it is. From memory_, which outlives it: a
  // stream costs no heap call once the session has served a few.
  using StreamMap = std::unordered_map<std::int32_t, Http2Stream, std::hash<std::int32_t>, std::equal_to<>,
                                       SessionAllocator<std::pair<const std::int32_t, Http2Stream>>>;
#if defined(__GLIBCXX__)
  // Larger than a pooled block, every stream would cost a heap call. The
  // node's layout is the library's; libstdc++'s is the pair and the link to
  // the next node (no hash is kept for integer keys).
  static_assert(sizeof(StreamMap::value_type) + sizeof(void*) <= SessionMemory::MAX_POOLED,
                "a stream's node no longer fits into a block that the session's memory pools");
#endif

  // ---- Serving streams (http2_streams.cpp).
  // Most lookups are of the stream looked up last (each header field of a
  // request, then its frames): that one is kept at hand.
  Http2Stream* stream(std::int32_t id) {
    if (id == last_id_) return last_;
    const auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    last_id_ = id;
    last_ = &it->second;
    return last_;
  }
  // Charges the head budget with the bytes of the stream's head not charged
  // yet, once the fields of a frame are in: a header block is decoded one
  // frame at a time, and only one is in progress per connection, so what is
  // held uncharged is at most a frame's fields. False when the budget does
  // not have them: the stream is then refused and forgotten.
  bool charge_head(const Locked&, std::int32_t id, Http2Stream& stream);
  // Moves `stream` to `state`, keeping the count of busy streams.
  void enter(const Locked&, Http2Stream& stream, StreamState state);
  // The request on `id` has ended: its reply, or its route work.
  void end_request(const Locked&, std::int32_t id, Http2Stream& stream);
  // 413 for a body over max_body; 431 for a head over its limit.
  void refuse_body(const Locked&, std::int32_t id, Http2Stream& stream);
  void refuse_head(const Locked&, std::int32_t id, Http2Stream& stream);
  // RST_STREAM REFUSED_STREAM, and the stream is forgotten.
  void refuse_stream(const Locked&, std::int32_t id);
  // RST_STREAM `error_code` for a stream the session no longer serves.
  void reset(const Locked&, std::int32_t id, Http2Stream& stream, std::uint32_t error_code);
  // Forgets the stream (its budgets given back); nothing is sent.
  void drop_stream(const Locked&, StreamMap::iterator it);
  void run_finish(const Locked&, std::int32_t id, Http2Stream& stream, std::function<Reply(Body)> finish, Body body);
  // `reply`: none when the route work threw.
  void complete(const Locked&, std::int32_t id, std::optional<Reply> reply);
  void submit_reply(const Locked&, std::int32_t id, Http2Stream& stream);

  // ---- Flow control (http2_flow_control.cpp). A body byte nobody keeps gets
  // its window back at once; a kept one only with a byte of the service's
  // body budget, else it is owed until the budget frees bytes (the session is
  // woken on its worker). Nonzero: nghttp2 failed (out of memory).
  int give_window(const Locked&, std::int32_t id, std::size_t bytes);
  int keep_window(const Locked&, std::int32_t id, Http2Stream& stream, std::size_t bytes);
  int grant_owed(const Locked&, std::int32_t id, Http2Stream& stream);
  void wait_for_budget(const Locked&);
  void budget_freed(const Locked&);

  std::mutex mutex_;
  const Locked* locked_ = nullptr;  // while a handler holds mutex_
  Connection connection_;
  const asio::any_io_executor executor_;  // the socket's: its worker's
  ServerState& state_;  // kept alive by the connection's slot
  const ServerOptions& options_;
  const Routes& routes_;
  std::array<std::uint8_t, Connection::WAITING_READ_SIZE> waiting_read_;  // a request's frames, usually
  Tick last_frame_ = 0;       // when input last came: the time of the input being fed
  Tick armed_ = NO_DEADLINE;  // the stall deadline told to the slot; NO_DEADLINE: none, or idle
  SessionMemory memory_;      // nghttp2's heap; outlives session_
  nghttp2_session* session_ = nullptr;
  StreamMap streams_{StreamMap::allocator_type(memory_)};
  std::int32_t last_id_ = 0;  // 0: none (no stream has that id)
  Http2Stream* last_ = nullptr;
  std::size_t busy_ = 0;  // streams that are busy (is_busy)
  // Head budget bytes that ended streams' heads held, up to HTTP2_HEAD_RESERVE,
  // kept for this session's next heads: a request that fits takes none from
  // the budget and gives none back, so that the workers' sessions do not
  // all write to the budget with every request.
  ByteBudget::Charge head_reserve_;
  ClientStreamIds client_ids_;
  Http2FrameScanner frames_;
  // The flood score (count_frame).
  Tick started_ = 0;
  std::uint64_t idle_frames_ = 0;    // frames that carried no request payload
  std::uint64_t earned_ = 0;         // allowance earned by request heads
  std::uint64_t payload_bytes_ = 0;  // request body bytes received
  std::uint64_t reply_bytes_ = 0;    // reply body bytes sent
  std::string out_;
  std::size_t out_sent_ = 0;           // how much of out_ the socket has taken
  bool writing_ = false;               // out_ waits for the socket to take more
  bool ending_ = false;                // nghttp2 wants no more input: closes after the last output, or its grace
  bool budget_waiting_ = false;  // a waker is registered with the body budget
};

template <class F>
void Session::serialized(F&& f) {
  std::lock_guard lock(mutex_);
  const Locked locked;
  locked_ = &locked;
  try {
    f(locked);
  } catch (...) {
    // Out of memory, say: this connection ends, the service goes on.
    close();
  }
  locked_ = nullptr;
}

}  // namespace orvani::hub::http2
