// Request bodies against flow control: the connection window is never raised
// above its first 65,535 bytes, and a stream's window is given back for a
// body byte only when nobody keeps it, or with a byte of the service's body
// budget (see http2_session.h).

#include <boost/asio/post.hpp>

#include "hub/http/http2/http2_session_impl.h"

namespace orvani::hub::http2 {

int Session::receive_body(const Locked& locked, std::int32_t id, const std::uint8_t* data, std::size_t length) {
  Http2Stream* s = stream(id);
  // Refused, reset, or its reply is under way: nobody keeps it.
  if (!s || s->state != StreamState::Receiving) return give_window(locked, id, length);
  s->progress = last_frame_;  // the bytes are in the input being fed
  s->received += length;
  if (s->received > options_.max_body) {
    refuse_body(locked, id, *s);
    return give_window(locked, id, length);
  }
  const auto* pending = s->decision ? std::get_if<Pending>(&*s->decision) : nullptr;
  if (pending == nullptr || !pending->wants_body) return give_window(locked, id, length);  // nobody wants it
  s->body.append(reinterpret_cast<const char*>(data), length);
  return keep_window(locked, id, *s, length);
}

int Session::give_window(const Locked&, std::int32_t id, std::size_t bytes) {
  return bytes == 0 ? 0 : nghttp2_session_consume(session_, id, bytes);
}

int Session::keep_window(const Locked& locked, std::int32_t id, Http2Stream& stream, std::size_t bytes) {
  stream.owed += bytes;
  return grant_owed(locked, id, stream);
}

int Session::grant_owed(const Locked& locked, std::int32_t id, Http2Stream& stream) {
  if (stream.owed == 0) return 0;
  const std::size_t granted = stream.charge.grow(stream.owed);
  stream.owed -= granted;
  if (stream.owed != 0) wait_for_budget(locked);
  return give_window(locked, id, granted);
}

void Session::wait_for_budget(const Locked&) {
  if (budget_waiting_) return;
  budget_waiting_ = true;
  state_.body_budget.wait([weak = weak_from_this(), executor = executor_] {
    asio::post(executor, [weak] {
      if (const auto self = weak.lock()) self->serialized([&](const Locked& l) { self->budget_freed(l); });
    });
  });
}

void Session::budget_freed(const Locked& locked) {
  budget_waiting_ = false;
  if (closed()) return;
  for (auto& [id, stream] : streams_) {
    // Only a stream still receiving its body: the rest of an ended one is
    // given back with its stream.
    if (stream.decision && grant_owed(locked, id, stream) != 0) {
      nghttp2_session_terminate_session(session_, NGHTTP2_INTERNAL_ERROR);
      break;
    }
  }
  send_output(locked);
}

}  // namespace orvani::hub::http2
