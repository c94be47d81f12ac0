#include "hub/http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "hub/http/body_budget.h"
#include "hub/http/client_stream_ids.h"
#include "hub/http/http2_frame_scanner.h"
#include "hub/http/http_date.h"
#include "hub/http/session_memory.h"
#include "hub/http/socket_close.h"
#include "hub/http/would_block.h"

#include "hub/routes/fixed_reply.h"

namespace orvani::hub {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;

// This thread's read buffer. nghttp2 copies what it keeps of its input, so a
// buffer is needed only between a read and the feed that follows it, within
// one handler: an idle connection holds none.
[[gnu::noinline]] std::array<std::uint8_t, READ_CHUNK>& thread_read_buffer();

// Output is gathered up to this size before one write.
constexpr std::size_t WRITE_BATCH = 64 * 1024;

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// A reply header field whose name is a literal, which nghttp2 need not copy;
// `value` is copied unless `flags` says it outlives the frame.
nghttp2_nv header(std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          static_cast<std::uint8_t>(flags | NGHTTP2_NV_FLAG_NO_COPY_NAME)};
}

// Runs `f`, a callback's body, so that no exception crosses nghttp2 (C): one
// (out of memory, say) fails the callback, which ends this session only.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// The session runs in the handlers of its socket's waits and writes, of its
// streams' route work and of its wake-ups (slot expiry, body budget), all on
// the worker pool; each holds mutex_ while it uses the members, so they run
// one at a time. A lock costs less per request than dispatching every
// handler through a strand. Nothing called under the lock calls back into
// the session: Asio and the wake-ups only ever post.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket socket, ConnectionSlot& slot, ServerState& state, const Routes& routes)
      : socket_(std::move(socket)),
        executor_(socket_.get_executor()),
        slot_(&slot),
        state_(state),
        table_(slot.table()),
        options_(table_.options()),
        routes_(routes) {}

  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection; completes when the session has ended.
  asio::awaitable<void> run(std::string already_read);

 private:
  struct Stream {
    explicit Stream(BodyBudget& budget) : charge(budget) {}

    RequestHead head;
    // The route's decision, taken when the head is complete and acted on
    // when the request ends: replying or starting route work earlier would
    // close the stream before its last frames are judged.
    std::optional<Decision> decision;
    std::string body;           // kept only for a route that wants it
    BodyBudget::Charge charge;  // kept body bytes whose window was given back
    std::size_t owed = 0;       // kept body bytes whose window waits for the budget
    std::uint64_t received = 0;  // body bytes, kept or not
    bool too_large = false;      // its content-length is over max_body
    bool working = false;        // its route work runs, or its reset goes out: no deadline
    bool handed = false;         // route work started or reply submitted: the connection is busy
    bool answered = false;       // its reply is submitted
    Tick progress = 0;           // the last step of its head, body or reply
    Reply reply;
    std::size_t sent = 0;
  };

  bool start();
  // Starts serving; `ended` is called once the session has ended and left
  // its slot.
  void begin(std::function<void()> ended, std::string already_read);
  void wait_readable();
  void on_readable(error_code ec);
  // Leaves the slot and calls `ended_`, once nghttp2 wants no more input.
  void end();
  void feed(const std::uint8_t* data, std::size_t length);
  // Hands input to nghttp2; false when that ended the session.
  bool receive(const std::uint8_t* data, std::size_t length);
  // Tells the slot when this connection next needs looking at and what it
  // does: idle (no stream open) until idle_timeout after the last frame;
  // else, until the earliest time a stream stalls (kept while streams only
  // make progress), busy while a stream has route work or a reply under way
  // and only receiving (so reclaimable at the cap) otherwise.
  void rearm();
  // The slot's deadline passed (or, `reclaimed`, the connection is closed to
  // make room): resets the streams that stalled, ends an idle connection.
  void expired(bool reclaimed);
  // Writes what nghttp2 has to send: directly while the socket takes it, then
  // one asynchronous write at a time (none when one is in flight).
  void send_output();
  // Closes the connection once nghttp2 wants neither to read nor to write.
  void close_when_done();
  void close_socket();
  // Runs `f`, ending the connection if it throws.
  template <class F>
  void or_close(F&& f);
  // Runs `f` under the lock, as or_close: what a handler runs.
  template <class F>
  void serialized(F&& f) {
    std::lock_guard lock(mutex_);
    or_close(f);
  }

  // Most lookups are of the stream looked up last (each header field of a
  // request, then its frames): that one is kept at hand.
  Stream* stream(std::int32_t id) {
    if (id == last_id_) return last_;
    const auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    last_id_ = id;
    last_ = &it->second;
    return last_;
  }

  // The request on `id` has ended: its reply, or its route work.
  void end_request(std::int32_t id, Stream& stream);
  void refuse_body(std::int32_t id, Stream& stream);
  void run_finish(std::int32_t id, Stream& stream, std::function<Reply(Body)> finish, Body body);
  // `reply`: none when the route work threw.
  void complete(std::int32_t id, std::optional<Reply> reply);
  void submit_reply(std::int32_t id, Stream& stream);
  void mark_handed(Stream& stream);

  // Flow control. A body byte nobody keeps gets its window back at once; a
  // kept one only with a byte of the service's body budget, else it is owed
  // until the budget frees bytes (the session is woken on the worker pool).
  // Nonzero: nghttp2 failed (out of memory).
  int give_window(std::int32_t id, std::size_t bytes);
  int keep_window(std::int32_t id, Stream& stream, std::size_t bytes);
  int grant_owed(std::int32_t id, Stream& stream);
  void wait_for_budget();
  void budget_freed();

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  std::mutex mutex_;
  asio::ip::tcp::socket socket_;
  const asio::any_io_executor executor_;  // the socket's: the worker pool
  ConnectionSlot* slot_;  // null once run() has returned: the slot ends with it
  ServerState& state_;    // kept alive by the slot, and so by the completion handler after run()
  ConnectionTable& table_;
  const ServerOptions& options_;
  const Routes& routes_;
  Tick last_frame_ = 0;        // when input last came
  Tick armed_ = NO_DEADLINE;  // the stall deadline told to the slot; NO_DEADLINE: none, or idle
  SessionMemory memory_;  // nghttp2's heap; outlives session_
  nghttp2_session* session_ = nullptr;
  std::function<void()> ended_;
  // Nodes: a stream stays where it is. From memory_, which outlives it: a
  // stream costs no heap call once the session has served a few.
  using StreamMap = std::unordered_map<std::int32_t, Stream, std::hash<std::int32_t>, std::equal_to<>,
                                       SessionAllocator<std::pair<const std::int32_t, Stream>>>;
  StreamMap streams_{StreamMap::allocator_type(memory_)};
  std::int32_t last_id_ = 0;                           // 0: none (no stream has that id)
  Stream* last_ = nullptr;
  std::size_t handed_ = 0;  // streams with route work or a reply under way
  ClientStreamIds client_ids_;
  Http2FrameScanner frames_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  bool budget_waiting_ = false;  // a waker is registered with the body budget
};

bool Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // The library's defaults today; set here so that they do not depend on it.
  nghttp2_option_set_max_continuations(option, HTTP2_MAX_CONTINUATIONS);
  nghttp2_option_set_stream_reset_rate_limit(option, HTTP2_RESET_BURST, HTTP2_RESET_RATE);
  // Window is given back by this session, against the body budget.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Without MAX_CONCURRENT_STREAMS in SETTINGS nghttp2 would keep every closed
  // stream for the priority tree until the connection ends; what the session
  // needs of them, which ones the client ended, client_ids_ keeps in bounds.
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_mem memory = memory_.for_nghttp2();
  const int created = nghttp2_session_server_new3(&session_, callbacks, this, option, &memory);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  // The connection window is not raised: its first 65,535 bytes bound what
  // a client may send before the session grants more, so the streams'
  // larger window costs nothing.
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, HTTP2_STREAM_WINDOW},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, HTTP2_MAX_FRAME_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, HTTP2_MAX_HEADER_LIST_SIZE},
  }};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
}

asio::awaitable<void> Session::run(std::string already_read) {
  const auto self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &already_read](auto ended) {
        // std::function wants a copyable target; the handler is move-only.
        auto handler = std::make_shared<decltype(ended)>(std::move(ended));
        begin([handler] { asio::post(std::move(*handler)); }, std::move(already_read));
      },
      asio::use_awaitable);
}

void Session::begin(std::function<void()> ended, std::string already_read) {
  std::lock_guard lock(mutex_);
  ended_ = std::move(ended);
  if (!start()) {
    close_socket();
    end();
    return;
  }
  slot_->on_expiry([weak = weak_from_this(), executor = executor_](bool reclaimed) {
    asio::post(executor, [weak, reclaimed] {
      if (const auto self = weak.lock()) self->serialized([&] { self->expired(reclaimed); });
    });
  });
  feed(reinterpret_cast<const std::uint8_t*>(already_read.data()), already_read.size());
  rearm();
  if (!closed_ && nghttp2_session_want_read(session_)) {
    wait_readable();
  } else {
    end();
  }
}

void Session::wait_readable() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->on_readable(ec); });
}

void Session::on_readable(error_code ec) {
  std::lock_guard lock(mutex_);
  try {
    while (!ec && !closed_ && nghttp2_session_want_read(session_)) {
      auto& buffer = thread_read_buffer();
      const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      feed(buffer.data(), n);
      // A read that did not fill the buffer took all there was: trying again
      // would almost always find nothing. The wait re-arms the socket's
      // readiness, so bytes that came meanwhile wake it at once.
      if (n < buffer.size()) break;
    }
    if ((!ec || would_block(ec)) && !closed_ && nghttp2_session_want_read(session_)) {
      rearm();
      wait_readable();
      return;
    }
  } catch (...) {
    // Out of memory, say: this connection ends, the service goes on.
    close_socket();
  }
  end();
}

void Session::end() {
  if (session_ != nullptr) {
    if (!closed_ && nghttp2_session_want_read(session_)) close_socket();
    close_when_done();
  }
  if (slot_ == nullptr) return;
  // The last output may still be being written; the slot ends with run().
  slot_->leave();
  slot_ = nullptr;
  try {
    ended_();
  } catch (...) {
    // Nothing can resume run() (out of memory): the connection's slot stays
    // taken. The handler must not throw.
  }
}

void Session::feed(const std::uint8_t* data, std::size_t length) {
  if (closed_) return;
  last_frame_ = state_.clock.now();
  // nghttp2 keeps no closed stream (see start()) and so ignores DATA on one,
  // without a callback; a DATA frame on a stream the client had ended is a
  // STREAM_CLOSED error, judged once nghttp2 has taken every frame before it.
  std::size_t fed = 0;
  std::size_t pos = 0;
  Http2FrameHead head;
  while (frames_.next(data, length, pos, head)) {
    if (head.type != NGHTTP2_DATA) continue;
    const std::size_t begins = pos >= Http2FrameScanner::HEAD_SIZE ? pos - Http2FrameScanner::HEAD_SIZE : 0;
    if (!receive(data + fed, begins - fed) || closed_) return send_output();
    fed = begins;
    if (client_ids_.ended_by_client(head.stream_id)) {
      nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
      return send_output();  // nghttp2 takes no more input
    }
  }
  receive(data + fed, length - fed);
  send_output();
}

bool Session::receive(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return true;
  const ssize_t consumed = nghttp2_session_mem_recv(session_, data, length);
  if (consumed >= 0) return true;
  // Errors nghttp2 does not turn into a GOAWAY itself: out of memory, and
  // a client that floods the output queue or a header block.
  const bool flood = consumed == NGHTTP2_ERR_FLOODED || consumed == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
  nghttp2_session_terminate_session(session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_INTERNAL_ERROR);
  return false;
}

void Session::rearm() {
  if (closed_ || !slot_) return;
  if (streams_.empty()) {
    armed_ = NO_DEADLINE;
    slot_->idle_until(last_frame_ + static_cast<Tick>(options_.idle_timeout.count() + table_.sweep_interval().count()),
                      last_frame_);
    if (!writing_ && out_.capacity() > READ_CHUNK) out_ = std::string();  // an idle connection keeps no large batch
    return;
  }
  if (armed_ == NO_DEADLINE) armed_ = state_.clock.after(options_.request_timeout);
  if (handed_ > 0) {
    slot_->busy_until(armed_);
  } else {
    // Nothing of it has reached a route: it may make room at the cap.
    slot_->receiving_until(armed_, last_frame_);
  }
}

void Session::expired(bool reclaimed) {
  if (closed_ || !slot_) return;
  if (reclaimed) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    send_output();
    return;
  }
  const Tick now = state_.clock.now();
  const Tick stall = static_cast<Tick>(options_.request_timeout.count());
  Tick next = NO_DEADLINE;
  for (auto& [id, stream] : streams_) {
    if (stream.working) continue;
    if (stream.progress + stall <= now) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      stream.working = true;  // no deadline while its reset goes out
    } else {
      next = std::min(next, stream.progress + stall + static_cast<Tick>(table_.sweep_interval().count()));
    }
  }
  if (!streams_.empty()) {
    // The slot's deadline was cleared: NO_DEADLINE here is kept as one.
    armed_ = next;
    if (handed_ > 0) {
      slot_->busy_until(next);
    } else {
      slot_->receiving_until(next, last_frame_);
    }
  } else if (last_frame_ + static_cast<Tick>(options_.idle_timeout.count()) <= now) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  } else {
    armed_ = NO_DEADLINE;  // the streams ended meanwhile
    rearm();
  }
  send_output();
}

void Session::send_output() {
  if (writing_ || closed_) return;
  for (;;) {
    out_.clear();
    while (out_.size() < WRITE_BATCH) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close_socket();
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      close_when_done();
      rearm();  // streams may have ended with what was sent
      return;
    }
    // Most batches fit into the socket's send buffer at once: writing them
    // directly saves the scheduler round trip of an asynchronous write.
    error_code ec;
    const std::size_t written = socket_.write_some(asio::buffer(out_), ec);
    if (ec && !would_block(ec)) {
      close_socket();
      return;
    }
    if (written == out_.size()) continue;
    writing_ = true;
    auto on_written = [self = shared_from_this()](const error_code& write_error, std::size_t) {
      self->serialized([&] {
        self->writing_ = false;
        if (write_error) {
          self->close_socket();
          return;
        }
        self->send_output();
      });
    };
    asio::async_write(socket_, asio::buffer(out_.data() + written, out_.size() - written), std::move(on_written));
    return;
  }
}

void Session::close_when_done() {
  if (!writing_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close_socket();
}

void Session::close_socket() {
  if (closed_) return;
  closed_ = true;
  if (slot_) slot_->leave();  // before the handle can be reused
  shutdown_and_close(socket_);
}

template <class F>
void Session::or_close(F&& f) {
  try {
    f();
  } catch (...) {
    // Out of memory, say: this connection ends, the service goes on.
    close_socket();
  }
}

void Session::end_request(std::int32_t id, Stream& stream) {
  Decision decision = std::move(*stream.decision);
  stream.decision.reset();
  if (auto* reply = std::get_if<Reply>(&decision)) {
    stream.reply = std::move(*reply);
    submit_reply(id, stream);
    return;
  }
  auto& pending = std::get<Pending>(decision);
  Body body = pending.wants_body ? std::move(stream.body) : std::string();
  run_finish(id, stream, std::move(pending.finish), std::move(body));
}

void Session::refuse_body(std::int32_t id, Stream& stream) {
  stream.decision.reset();
  stream.body = std::string();
  stream.charge.release();
  stream.reply = fixed_reply(FixedReply::PayloadTooLarge);
  submit_reply(id, stream);
}

void Session::run_finish(std::int32_t id, Stream& stream, std::function<Reply(Body)> finish, Body body) {
  auto permit = state_.route_work.try_acquire();
  if (!permit) {
    // Over the service-wide bound: the client may try the request again.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  stream.working = true;
  mark_handed(stream);
  // The body's share of the budget goes with it, and is given back when the
  // task ends, as is the permit.
  BodyBudget::Charge charge = std::move(stream.charge);
  // The task owns everything it uses; the stream itself may be reset and
  // freed before it ends, which `complete` finds out by looking the id up.
  asio::post(executor_, [self = shared_from_this(), id, finish = std::move(finish), body = std::move(body),
                         permit = std::move(*permit), charge = std::move(charge)]() mutable {
    std::optional<Reply> reply;
    try {
      reply = finish(std::move(body));
    } catch (...) {
      // Ends this stream only (complete resets it).
    }
    self->serialized([&] { self->complete(id, std::move(reply)); });
  });
}

void Session::complete(std::int32_t id, std::optional<Reply> reply) {
  if (closed_) return;
  Stream* s = stream(id);
  if (!s) return;  // reset or closed meanwhile
  if (reply) {
    s->working = false;
    s->progress = state_.clock.now();
    s->reply = std::move(*reply);
    submit_reply(id, *s);
  } else {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  send_output();
  if (armed_ == NO_DEADLINE) rearm();
}

void Session::mark_handed(Stream& stream) {
  if (stream.handed) return;
  stream.handed = true;
  ++handed_;
}

void Session::submit_reply(std::int32_t id, Stream& stream) {
  stream.answered = true;
  mark_handed(stream);
  char status[4];
  const auto status_end = std::to_chars(status, status + sizeof status, stream.reply.status).ptr;
  char length[24];
  const auto length_end = std::to_chars(length, length + sizeof length, stream.reply.body_view().size()).ptr;
  std::array<nghttp2_nv, 4> headers{
      header(":status", {status, static_cast<std::size_t>(status_end - status)}),
      header("date", current_http_date()),
      header("content-length", {length, static_cast<std::size_t>(length_end - length)}),
  };
  std::size_t count = 3;
  if (!stream.reply.content_type.empty()) {
    // A text with static storage (see Reply).
    headers[count++] = header("content-type", stream.reply.content_type, NGHTTP2_NV_FLAG_NO_COPY_VALUE);
  }

  const bool with_body = stream.head.method != "HEAD" && !stream.reply.body_view().empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_body;
  // nghttp2 copies the other values here.
  if (nghttp2_submit_response(session_, id, headers.data(), count, with_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
}

int Session::give_window(std::int32_t id, std::size_t bytes) {
  return bytes == 0 ? 0 : nghttp2_session_consume(session_, id, bytes);
}

int Session::keep_window(std::int32_t id, Stream& stream, std::size_t bytes) {
  stream.owed += bytes;
  return grant_owed(id, stream);
}

int Session::grant_owed(std::int32_t id, Stream& stream) {
  if (stream.owed == 0) return 0;
  const std::size_t granted = stream.charge.grow(stream.owed);
  stream.owed -= granted;
  if (stream.owed != 0) wait_for_budget();
  return give_window(id, granted);
}

void Session::wait_for_budget() {
  if (budget_waiting_) return;
  budget_waiting_ = true;
  state_.body_budget.wait([weak = weak_from_this(), executor = executor_] {
    asio::post(executor, [weak] {
      if (const auto self = weak.lock()) self->serialized([&] { self->budget_freed(); });
    });
  });
}

void Session::budget_freed() {
  budget_waiting_ = false;
  if (closed_) return;
  for (auto& [id, stream] : streams_) {
    // Only a stream still receiving its body: the rest of an ended one is
    // given back with its stream.
    if (stream.decision && grant_owed(id, stream) != 0) {
      nghttp2_session_terminate_session(session_, NGHTTP2_INTERNAL_ERROR);
      break;
    }
  }
  send_output();
}

int Session::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<Session*>(user);
  return guarded([&] {
    if (hd->type == NGHTTP2_HEADERS && !self->client_ids_.admits_headers(hd->stream_id)) {
      // nghttp2 would ignore this frame. Ending the session here also makes it
      // drop the rest of the input: no later frame opens a stream.
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    } else if (hd->type == NGHTTP2_HEADERS && self->client_ids_.ended_by_client(hd->stream_id)) {
      // nghttp2 keeps no closed stream (see start()), so it cannot tell this
      // frame from one on a stream the server reset, which it must ignore.
      // (DATA is judged in feed: nghttp2 drops it before this callback.)
      nghttp2_session_terminate_session(session, NGHTTP2_STREAM_CLOSED);
    }
    return 0;
  });
}

int Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  return guarded([&] {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (self->streams_.size() >= self->options_.max_streams) {
        // Not served; its header fields and frames are ignored.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      const auto [it, added] = self->streams_.try_emplace(frame->hd.stream_id, self->state_.body_budget);
      it->second.progress = self->state_.clock.now();
    }
    return 0;
  });
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t namelen, const std::uint8_t* value_data, std::size_t valuelen, std::uint8_t,
                       void* user) {
  auto* self = static_cast<Session*>(user);
  return guarded([&] {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = self->stream(frame->hd.stream_id);
    if (!s) return 0;
    const std::string_view name = view(name_data, namelen);
    const std::string_view value = view(value_data, valuelen);
    RequestHead& head = s->head;
    // nghttp2 has already refused upper-case names and misplaced pseudo-headers,
    // so :authority comes before any host field.
    if (name == ":method") {
      head.method = value;
    } else if (name == ":path") {
      head.target = value;
    } else if (name == ":authority" || name == "host") {
      head.keep_field(HeadField::Host, value);
    } else if (name == "content-type") {
      head.keep_field(HeadField::ContentType, value);
    } else if (name == "origin") {
      head.keep_field(HeadField::Origin, value);
    } else if (name == "sec-fetch-site") {
      head.keep_field(HeadField::SecFetchSite, value);
    } else if (name == "content-length") {
      // nghttp2 has checked that it is a number; an overflow is too large too.
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      s->too_large = error != std::errc() || length > self->options_.max_body;
    }
    return 0;
  });
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  return guarded([&] {
    const std::int32_t id = frame->hd.stream_id;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    Stream* s = self->stream(id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s->too_large) {
        // At once: the body is not wanted, whoever wants it. nghttp2 still
        // judges the frames that come before the reply has gone out; after
        // it, the stream is closed with RST_STREAM (NO_ERROR).
        self->refuse_body(id, *s);
        return 0;
      }
      s->decision = self->routes_.route(s->head);
    }
    // nghttp2 has judged the request's last frame (its content-length among
    // others) before this: the request is whole.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream && s->decision) {
      self->end_request(id, *s);
    }
    return 0;
  });
}

int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* user) {
  auto* self = static_cast<Session*>(user);
  return guarded([&] {
    Stream* s = self->stream(id);
    if (!s || s->answered) return self->give_window(id, length);  // refused, or its reply is under way
    s->progress = self->state_.clock.now();
    s->received += length;
    if (s->received > self->options_.max_body) {
      self->refuse_body(id, *s);
      return self->give_window(id, length);
    }
    const auto* pending = s->decision ? std::get_if<Pending>(&*s->decision) : nullptr;
    if (pending == nullptr || !pending->wants_body) return self->give_window(id, length);  // nobody wants it
    s->body.append(reinterpret_cast<const char*>(data), length);
    return self->keep_window(id, *s, length);
  });
}

int Session::on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  return guarded([&] {
    if (nghttp2_session_get_stream_remote_close(session, id) == 1) self->client_ids_.ended(id);
    const auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    Stream& s = it->second;
    if (s.handed) --self->handed_;
    // Kept bytes never given window for: the connection's share comes back
    // with the stream (the stream's own window ends with it).
    const std::size_t owed = s.owed;
    if (id == self->last_id_) self->last_id_ = 0;
    self->streams_.erase(it);  // gives its budget back, which may wake sessions
    return owed == 0 ? 0 : nghttp2_session_consume_connection(session, owed);
  });
}

int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  return guarded([&] {
    const bool ends_reply = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends_reply && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      // The reply is complete but the request's body is not (413): the
      // client may stop sending it.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  });
}

ssize_t Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
  // Nothing here throws; a body is copied as it goes out.
  auto* s = static_cast<Stream*>(source->ptr);
  s->progress = static_cast<Session*>(user)->state_.clock.now();
  const std::string_view body = s->reply.body_view();
  const std::size_t n = std::min(length, body.size() - s->sent);
  std::memcpy(buf, body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

std::array<std::uint8_t, READ_CHUNK>& thread_read_buffer() {
  thread_local std::array<std::uint8_t, READ_CHUNK> buffer;
  return buffer;
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string already_read, ConnectionSlot& slot,
                                  ServerState& state, const Routes& routes) {
  auto session = std::make_shared<Session>(std::move(socket), slot, state, routes);
  co_await session->run(std::move(already_read));
}

}  // namespace orvani::hub
