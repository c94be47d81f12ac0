// nghttp2's set-up for a session, and its callbacks: each forwards to the
// session, within the call into nghttp2 that the session made under its
// lock, so that no exception crosses nghttp2 (C).

#include <array>

#include "hub/http/http2/http2_session_impl.h"

namespace orvani::hub::http2 {

namespace {

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

Session& session_of(void* user) { return *static_cast<Session*>(user); }

// Runs `f`, a callback's body: an exception (out of memory, say) fails the
// callback, which ends this session only.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* head, void* user) {
  Session& s = session_of(user);
  return guarded([&] { return s.begin_frame(s.locked(), *head); });
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session& s = session_of(user);
  return guarded([&] { return s.open_stream(s.locked(), frame->hd.stream_id); });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session& s = session_of(user);
  return guarded(
      [&] { return s.take_field(s.locked(), frame->hd.stream_id, view(name, namelen), view(value, valuelen)); });
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session& s = session_of(user);
  return guarded([&] { return s.frame_received(s.locked(), *frame); });
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                  void* user) {
  Session& s = session_of(user);
  return guarded([&] { return s.receive_body(s.locked(), id, data, length); });
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  Session& s = session_of(user);
  return guarded([&] { return s.stream_closed(s.locked(), id); });
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session& s = session_of(user);
  return guarded([&] { return s.frame_sent(s.locked(), *frame); });
}

}  // namespace

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                  nghttp2_data_source* source, void* user) {
  // Nothing there throws; a body is copied as it goes out.
  Session& s = session_of(user);
  return s.read_reply_body(s.locked(), *static_cast<Http2Stream*>(source->ptr), buf, length, data_flags);
}

bool Session::start(const Locked&) {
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
  // The connection window is not raised: its first 65,535 bytes bound what a
  // client may send before the session grants more, so the streams' larger
  // window costs nothing.
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, HTTP2_STREAM_WINDOW},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, HTTP2_MAX_FRAME_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, HTTP2_MAX_HEADER_LIST_SIZE},
  }};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
}

}  // namespace orvani::hub::http2
