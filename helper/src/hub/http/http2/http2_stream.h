#pragma once
// One request stream of an HTTP/2 session: its head, its body, its reply and
// the one state its serving is in. Used under its session's lock only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "hub/http/connection/byte_budget.h"
#include "hub/http/connection/tick_clock.h"
#include "hub/routes/request.h"
#include "hub/routes/routes.h"

namespace orvani::hub {

// Where a stream's serving is. A stream is answered only once its request
// has ended: until then it is Receiving, whatever the route decided.
enum class StreamState : std::uint8_t {
  Receiving,  // its head or body is still coming; nothing reached a route
  Working,    // its route work runs: no deadline, the connection is busy
  Answering,  // its reply is submitted and going out: busy, and reset if it stalls
  Dropped,    // reset before it reached a route: no deadline, not busy
  Aborted,    // reset after its route work or reply began: no deadline, busy
};

// The connection counts as busy while one of its streams is (route work, a
// reply, or a reset after either): it is then never closed to make room.
constexpr bool is_busy(StreamState state) {
  return state == StreamState::Working || state == StreamState::Answering || state == StreamState::Aborted;
}
// A stream that stalls for request_timeout is reset: one still receiving or
// whose reply does not go out.
constexpr bool has_deadline(StreamState state) {
  return state == StreamState::Receiving || state == StreamState::Answering;
}
// The reset a stream in `state` gets from the session: Dropped or Aborted.
constexpr StreamState reset_state(StreamState state) {
  return is_busy(state) ? StreamState::Aborted : StreamState::Dropped;
}

struct Http2Stream {
  Http2Stream(ByteBudget& body_budget, ByteBudget& head_budget) : head_charge(head_budget), charge(body_budget) {}

  RequestHead head;
  std::size_t head_size = 0;       // the head's bytes so far, as the header list size counts them
  ByteBudget::Charge head_charge;  // of them, those charged to the head budget (all, once each frame is in)
  StreamState state = StreamState::Receiving;  // beside the flags: the node stays within a pooled block
  bool head_too_large = false;     // over HTTP2_MAX_HEADER_LIST_SIZE: its fields are dropped, the reply is 431
  bool too_large = false;          // its content-length is over max_body
  // The route's decision, taken when the head is complete and acted on when
  // the request ends: replying or starting route work earlier would close the
  // stream before its last frames are judged.
  std::optional<Decision> decision;
  std::string body;            // kept only for a route that wants it
  ByteBudget::Charge charge;   // kept body bytes whose window was given back
  std::size_t owed = 0;        // kept body bytes whose window waits for the budget
  std::uint64_t received = 0;  // body bytes, kept or not
  Tick progress = 0;           // the last step of its head, body or reply
  Reply reply;
  std::size_t sent = 0;  // reply body bytes handed to nghttp2
};

}  // namespace orvani::hub
