// Serving a session's streams: a stream opens with its head, is routed when
// the head is complete, and is answered (or its route work started) when the
// request has ended; then its reply goes out.

#include <array>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>

#include "hub/http/http2/http2_session_impl.h"
#include "hub/http/connection/http_date.h"
#include "hub/routes/fixed_reply.h"

namespace orvani::hub::http2 {

namespace {

// A reply header field whose name is a literal, which nghttp2 need not copy;
// `value` is copied unless `flags` says it outlives the frame.
nghttp2_nv header(std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          static_cast<std::uint8_t>(flags | NGHTTP2_NV_FLAG_NO_COPY_NAME)};
}

}  // namespace

bool Session::charge_head(const Locked& locked, std::int32_t id, Http2Stream& stream) {
  if (stream.head_too_large) return true;
  const std::size_t uncharged = stream.head_size - stream.head_charge.bytes();
  const std::size_t rest = uncharged - stream.head_charge.take_from(head_reserve_, uncharged);
  if (rest == 0 || stream.head_charge.grow(rest) == rest) return true;
  // The service holds as many heads as it takes: the client may try again
  // later.
  refuse_stream(locked, id);
  return false;
}

int Session::begin_frame(const Locked& locked, const nghttp2_frame_hd& head) {
  if (head.type == NGHTTP2_CONTINUATION) {
    // The fields of the frame before it are all in.
    if (Http2Stream* s = stream(head.stream_id)) charge_head(locked, head.stream_id, *s);
    return 0;
  }
  if (head.type != NGHTTP2_HEADERS) return 0;
  if (!client_ids_.admits_headers(head.stream_id)) {
    // nghttp2 would ignore this frame. Ending the session here also makes it
    // drop the rest of the input: no later frame opens a stream.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  } else if (client_ids_.ended_by_client(head.stream_id)) {
    // nghttp2 keeps no closed stream (see start()), so it cannot tell this
    // frame from one on a stream the server reset, which it must ignore.
    // (DATA is judged in feed: nghttp2 drops it before this callback.)
    nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
  }
  return 0;
}

int Session::open_stream(const Locked&, std::int32_t id) {
  if (streams_.size() >= options_.max_streams) {
    // Not served; its header fields and frames are ignored.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  const auto [it, added] = streams_.try_emplace(id, state_.body_budget, state_.head_budget);
  it->second.progress = last_frame_;  // its first frame is in the input being fed
  return 0;
}

int Session::take_field(const Locked&, std::int32_t id, std::string_view name, std::string_view value) {
  Http2Stream* s = stream(id);
  if (!s || s->head_too_large) return 0;
  // As SETTINGS_MAX_HEADER_LIST_SIZE counts a field.
  s->head_size += name.size() + value.size() + 32;
  if (s->head_size > HTTP2_MAX_HEADER_LIST_SIZE) {
    s->head_too_large = true;
    s->head = RequestHead();
    s->head_charge.release();
    return 0;
  }
  RequestHead& head = s->head;
  // nghttp2 has already refused upper-case names and misplaced pseudo-headers,
  // so :authority comes before any host field. The names' lengths tell them
  // apart but for the two of 14 bytes: one comparison for most fields.
  switch (name.size()) {
    case 7:
      if (name == ":method") head.method = value;
      break;
    case 5:
      if (name == ":path") head.target = value;
      break;
    case 10:
      if (name == ":authority") head.keep_field(HeadField::Host, value);
      break;
    case 4:
      if (name == "host") head.keep_field(HeadField::Host, value);
      break;
    case 12:
      if (name == "content-type") head.keep_field(HeadField::ContentType, value);
      break;
    case 6:
      if (name == "origin") head.keep_field(HeadField::Origin, value);
      break;
    case 14:
      if (name == "sec-fetch-site") {
        head.keep_field(HeadField::SecFetchSite, value);
      } else if (name == "content-length") {
        // nghttp2 has checked that it is a number; an overflow is too large too.
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        s->too_large = error != std::errc() || length > options_.max_body;
      }
      break;
    default:
      break;
  }
  return 0;
}

int Session::frame_received(const Locked& locked, const nghttp2_frame& frame) {
  const std::int32_t id = frame.hd.stream_id;
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  Http2Stream* s = stream(id);
  if (!s) return 0;
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (!charge_head(locked, id, *s)) return 0;
    if (s->head_too_large) {
      refuse_head(locked, id, *s);
      return 0;
    }
    if (s->too_large) {
      // At once: the body is not wanted, whoever wants it. nghttp2 still
      // judges the frames that come before the reply has gone out; after it,
      // the stream is closed with RST_STREAM (NO_ERROR).
      refuse_body(locked, id, *s);
      return 0;
    }
    s->decision = routes_.route(s->head);
  }
  // nghttp2 has judged the request's last frame (its content-length among
  // others) before this: the request is whole.
  if ((frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS) && end_stream && s->decision) {
    end_request(locked, id, *s);
  }
  return 0;
}

int Session::stream_closed(const Locked& locked, std::int32_t id) {
  if (nghttp2_session_get_stream_remote_close(session_, id) == 1) client_ids_.ended(id);
  const auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // Kept bytes never given window for: the connection's share comes back
  // with the stream (the stream's own window ends with it).
  const std::size_t owed = it->second.owed;
  drop_stream(locked, it);  // gives its budgets back, which may wake sessions
  return owed == 0 ? 0 : nghttp2_session_consume_connection(session_, owed);
}

int Session::frame_sent(const Locked&, const nghttp2_frame& frame) {
  const bool ends_reply = (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
                          (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (ends_reply && nghttp2_session_get_stream_remote_close(session_, frame.hd.stream_id) == 0) {
    // The reply is complete but the request's body is not (413, 431): the
    // client may stop sending it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame.hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Session::read_reply_body(const Locked&, Http2Stream& stream, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags) {
  stream.progress = state_.clock.now();
  const std::string_view body = stream.reply.body_view();
  const std::size_t n = std::min(length, body.size() - stream.sent);
  std::memcpy(buf, body.data() + stream.sent, n);
  stream.sent += n;
  reply_bytes_ += n;
  if (stream.sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Session::enter(const Locked&, Http2Stream& stream, StreamState state) {
  if (is_busy(stream.state) != is_busy(state)) is_busy(state) ? ++busy_ : --busy_;
  stream.state = state;
}

void Session::end_request(const Locked& locked, std::int32_t id, Http2Stream& stream) {
  Decision decision = std::move(*stream.decision);
  stream.decision.reset();
  if (auto* reply = std::get_if<Reply>(&decision)) {
    stream.reply = std::move(*reply);
    submit_reply(locked, id, stream);
    return;
  }
  auto& pending = std::get<Pending>(decision);
  Body body = pending.wants_body ? std::move(stream.body) : std::string();
  run_finish(locked, id, stream, std::move(pending.finish), std::move(body));
}

void Session::refuse_body(const Locked& locked, std::int32_t id, Http2Stream& stream) {
  stream.decision.reset();
  stream.body = std::string();
  stream.charge.release();
  stream.reply = fixed_reply(FixedReply::PayloadTooLarge);
  submit_reply(locked, id, stream);
}

void Session::refuse_head(const Locked& locked, std::int32_t id, Http2Stream& stream) {
  stream.decision.reset();
  stream.reply = fixed_reply(FixedReply::HeaderFieldsTooLarge);
  submit_reply(locked, id, stream);
}

void Session::refuse_stream(const Locked& locked, std::int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  // Not served any more: its fields and frames are ignored, and what it
  // held is given back now.
  const auto it = streams_.find(id);
  if (it != streams_.end()) drop_stream(locked, it);
}

void Session::reset(const Locked& locked, std::int32_t id, Http2Stream& stream, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
  enter(locked, stream, reset_state(stream.state));  // no deadline while its reset goes out
}

void Session::drop_stream(const Locked& locked, StreamMap::iterator it) {
  enter(locked, it->second, StreamState::Dropped);  // no longer counted busy
  if (it->first == last_id_) last_id_ = 0;
  const std::size_t room = HTTP2_HEAD_RESERVE - std::min(HTTP2_HEAD_RESERVE, head_reserve_.bytes());
  head_reserve_.take_from(it->second.head_charge, room);  // the rest goes back to the budget
  streams_.erase(it);
}

void Session::run_finish(const Locked& locked, std::int32_t id, Http2Stream& stream,
                         std::function<Reply(Body)> finish, Body body) {
  auto permit = state_.route_work.try_acquire();
  if (!permit) {
    // Over the service-wide bound: the client may try the request again.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  enter(locked, stream, StreamState::Working);
  // The body's share of the budget goes with it, and is given back when the
  // task ends, as is the permit.
  ByteBudget::Charge charge = std::move(stream.charge);
  // The task owns everything it uses; the stream itself may be reset and
  // freed before it ends, which `complete` finds out by looking the id up.
  // It runs on the route work's executor, and its reply is taken back to
  // the session's own executor.
  const asio::any_io_executor& runner = state_.route_work_on(executor_);
  asio::post(runner, [self = shared_from_this(), id, finish = std::move(finish), body = std::move(body),
                      permit = std::move(*permit), charge = std::move(charge)]() mutable {
    std::optional<Reply> reply;
    try {
      reply = finish(std::move(body));
    } catch (...) {
      // Ends this stream only (complete resets it).
    }
    // The permit and the body's charge go back now, while `self` keeps the
    // state they belong to alive.
    {
      const auto done = std::move(permit);
      const auto given_back = std::move(charge);
    }
    const asio::any_io_executor executor = self->executor_;
    asio::post(executor, [self = std::move(self), id, reply = std::move(reply)]() mutable {
      self->serialized([&](const Locked& l) { self->complete(l, id, std::move(reply)); });
    });
  });
}

void Session::complete(const Locked& locked, std::int32_t id, std::optional<Reply> reply) {
  if (closed()) return;
  Http2Stream* s = stream(id);
  if (!s || s->state != StreamState::Working) return;  // reset or closed meanwhile
  if (reply) {
    s->progress = state_.clock.now();
    s->reply = std::move(*reply);
    submit_reply(locked, id, *s);
  } else {
    reset(locked, id, *s, NGHTTP2_INTERNAL_ERROR);
  }
  send_output(locked);
  if (armed_ == NO_DEADLINE) rearm(locked);
}

void Session::submit_reply(const Locked& locked, std::int32_t id, Http2Stream& stream) {
  enter(locked, stream, StreamState::Answering);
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
    reset(locked, id, stream, NGHTTP2_INTERNAL_ERROR);
  }
}

}  // namespace orvani::hub::http2
