/*
 * Blocking test clients for HTTP/1.1 and HTTP/2, built on asynchronous socket operations that each
 * get a deadline. The connection reads and writes raw bytes or parses one HTTP/1 response, and
 * bytes read too far wait in `pending_` for the next read. The HTTP/2 client moves bytes between
 * that connection and an nghttp2 session, whose callbacks fill one record per request. The free
 * functions build requests and frames by hand and split the server's bytes into frames, for tests
 * that need control of the exact bytes.
 */
#include "hub/http/testing/test_clients.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>

namespace orvani::hub::test_clients {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// Bounds each single socket operation, not a whole exchange: a reply that keeps arriving in pieces
// may take longer when it is read with several calls.
constexpr auto DEADLINE = std::chrono::seconds(10);

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

// Runs the one operation that `start` begins until its handler has set `done` or the deadline
// passes. On a timeout the operation is cancelled and the context run again, so that the handler,
// which refers to the caller's locals, has finished before this returns. That late handler sets
// `done` too, with operation_aborted, so callers judge by the error they stored and not by the
// return value. Each restart is needed because a context that ran out of work stays stopped.
template <class Start>
bool Connection::run(Start start) {
  bool done = false;
  start(done);
  io_.restart();
  io_.run_for(DEADLINE);
  if (!done) {
    error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
  }
  return done;
}

// A failed connect does not throw; it leaves `connected_` false for the caller to check.
Connection::Connection(std::uint16_t port) : socket_(io_) {
  error_code result = asio::error::timed_out;
  run([&](bool& done) {
    socket_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](const error_code& ec) {
      result = ec;
      done = true;
    });
  });
  connected_ = !result;
  // As real clients do: without it the small frames an HTTP/2 client sends
  // (WINDOW_UPDATE) wait for delayed acknowledgements.
  error_code ignored;
  if (connected_) socket_.set_option(tcp::no_delay(true), ignored);
}

// Gives 0 when the socket has no local endpoint, such as after it was closed.
std::uint16_t Connection::local_port() const {
  error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Connection::~Connection() {
  error_code ignored;
  socket_.close(ignored);
}

// The bytes are not copied, but `run` returns only after the handler, so the view need only live
// for this call. True means that the socket took all of them, not that the server read them.
bool Connection::write(std::string_view bytes) {
  error_code result = asio::error::timed_out;
  run([&](bool& done) {
    asio::async_write(socket_, asio::buffer(bytes), [&](const error_code& ec, std::size_t) {
      result = ec;
      done = true;
    });
  });
  return !result;
}

std::string Connection::read_some() {
  // Bytes left over from an earlier read come first and are returned without touching the socket.
  if (!pending_.empty()) return std::exchange(pending_, {});
  std::array<char, 65536> buffer;
  std::size_t got = 0;
  run([&](bool& done) {
    socket_.async_read_some(asio::buffer(buffer), [&](const error_code& ec, std::size_t n) {
      // End of file, an error and a timeout all end up as an empty string.
      got = ec ? 0 : n;
      done = true;
    });
  });
  return std::string(buffer.data(), got);
}

std::optional<Response> Connection::read_response(bool head_request) {
  boost::beast::flat_buffer buffer;
  // The parser must see the leftover bytes before anything new from the socket, or the response
  // would start in the middle.
  if (!pending_.empty()) {
    auto space = buffer.prepare(pending_.size());
    std::memcpy(space.data(), pending_.data(), pending_.size());
    buffer.commit(pending_.size());
    pending_.clear();
  }
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may state a Content-Length, such as 23, with no body after it. Without the
  // skip the parser would wait for those 23 bytes.
  parser.skip(head_request);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none refuses every body in 1.74
  error_code result = asio::error::timed_out;
  run([&](bool& done) {
    http::async_read(socket_, buffer, parser, [&](const error_code& ec, std::size_t) {
      result = ec;
      done = true;
    });
  });
  // Whatever follows this message, such as the start of the next reply on a kept connection, must
  // outlive the local buffer. It is saved before the error check, so a failed parse keeps it too.
  const auto rest = buffer.cdata();
  pending_.assign(static_cast<const char*>(rest.data()), rest.size());
  if (result) return std::nullopt;
  Response response;
  const auto& message = parser.get();
  response.status = message.result_int();
  // Names are stored in lower case, so lookups must use that form. Of a repeated field only the
  // last value stays.
  for (const auto& field : message) response.headers[lower(field.name_string())] = std::string(field.value());
  response.body = message.body();
  return response;
}

// Reads and discards until the server ends the connection. The count of 100 reads keeps a server
// that goes on sending from holding the test here forever.
bool Connection::closed_by_server() {
  pending_.clear();
  for (int i = 0; i < 100; ++i) {
    std::array<char, 65536> buffer;
    error_code result = asio::error::timed_out;
    run([&](bool& done) {
      socket_.async_read_some(asio::buffer(buffer), [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
      });
    });
    // Both codes mean that the deadline passed with the connection still open; operation_aborted
    // is what the cancelled read reports.
    if (result == asio::error::timed_out || result == asio::error::operation_aborted) return false;
    if (result) return true;  // end of file or reset
  }
  return false;
}

// `extra_headers` goes in verbatim before the blank line, so each line in it must end in CRLF. An
// empty body still gets "Content-Length: 0", while no body gets no such field.
std::string http1_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const std::optional<std::string>& body, const std::optional<std::string>& content_type,
                          std::string_view extra_headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  text.append(std::to_string(port)).append("\r\n");
  if (content_type) text.append("Content-Type: ").append(*content_type).append("\r\n");
  if (body) text.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  text.append(extra_headers);
  text.append("\r\n");
  if (body) text.append(*body);
  return text;
}

namespace {

// The pair points into `name` and `value`: both must outlive every use of it.
nghttp2_nv nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Client::H2Client(std::uint16_t port) : port_(port), connection_(port) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  // `this` becomes the user pointer that `on_frame_recv` casts back. The session keeps its own
  // copy of the callbacks, so the set can be deleted right after.
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // This only queues the SETTINGS frame; it leaves with the first `send_pending`.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

// The pointer is the one `submit` attached to the stream. It is null for a stream nghttp2 does not
// know, so the callbacks check it.
H2Client::Stream* H2Client::find(nghttp2_session* session, std::int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int H2Client::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  Stream* s = find(session, frame->hd.stream_id);
  if (!s) return 0;
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    s->response.status = static_cast<unsigned>(std::stoul(v));
    s->answered = true;
  } else {
    s->response.headers[n] = v;
  }
  return 0;
}

int H2Client::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                            std::size_t length, void*) {
  if (Stream* s = find(session, id)) s->response.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

// A stream that closes with an error loses its answer even if a status had arrived, so a reply cut
// short counts as none. `closed` is set either way, since `exchange` waits for it.
int H2Client::on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t error, void*) {
  if (Stream* s = find(session, id)) {
    s->closed = true;
    if (error != NGHTTP2_NO_ERROR) s->answered = false;
  }
  return 0;
}

int H2Client::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway_ = true;
  return 0;
}

// Called by nghttp2 for each DATA frame, with `sent` as the position between calls. For a stream
// to be reset, a body of 46 bytes stops at 23, so `sent` never reaches 46 and the end of the
// stream is not signalled.
ssize_t H2Client::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::string& body = *s->request->body;
  // A stream to be reset sends half its body and then waits.
  const std::size_t limit = s->request->reset_after_headers ? body.size() / 2 : body.size();
  const std::size_t n = std::min(length, limit - s->sent);
  std::memcpy(buf, body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  // Deferring pauses the stream's data without closing it, which lets the send loop run dry and
  // `send_pending` go on to the reset.
  if (n == 0 && s->request->reset_after_headers) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

// The stream keeps a pointer to the request, and nghttp2 keeps one to the stream. Both must stay
// in place until the exchange ends, so `streams_` must not be resized after the first submit.
void H2Client::submit(const H2Request& request, Stream& stream) {
  stream.request = &request;
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  std::vector<nghttp2_nv> headers{nv(":method", request.method), nv(":scheme", "http"), nv(":authority", authority),
                                  nv(":path", request.target)};
  if (request.content_type) headers.push_back(nv("content-type", *request.content_type));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_body;
  // nghttp2 copies the header names and values here.
  nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), request.body ? &provider : nullptr,
                         &stream);
}

// True for an empty list as well, so an exchange without requests ends before it sends anything.
bool H2Client::all_closed() const {
  return std::all_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.closed; });
}

// Writes out all that nghttp2 has queued, one chunk at a time, since each chunk is valid only
// until the next call. Resets are submitted only after that, so the headers and half body go
// first.
bool H2Client::send_pending() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    if (!connection_.write({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)})) return false;
  }
  if (reset_sent_) return true;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    if (!streams_[i].request->reset_after_headers) continue;
    // Client streams are 1, 3, 5, ... in the order of submission.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, static_cast<std::int32_t>(2 * i + 1), NGHTTP2_CANCEL);
    reset_sent_ = true;
  }
  // Calls itself at most once more, to flush the resets just queued; `reset_sent_` then ends the
  // second pass early.
  return !reset_sent_ || send_pending();
}

// Use a client for one exchange only: the ids computed for resets start at 1 and match the
// positions in `streams_` only then. `requests` must outlive the call.
H2Result H2Client::exchange(const std::vector<H2Request>& requests) {
  streams_.resize(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) submit(requests[i], streams_[i]);
  while (connection_.connected() && !all_closed() && !goaway_) {
    if (!send_pending() || all_closed()) break;  // sending a reset may have closed the last stream
    const std::string received = connection_.read_some();
    if (received.empty()) break;
    // The callbacks run inside this call and update the streams. What nghttp2 queues in answer,
    // such as acknowledgements and window updates, goes out at the top of the next round.
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(received.data()), received.size()) <
        0) {
      break;
    }
  }
  return result();
}

// Responses keep the order of the requests. A stream that was still open when the loop ended gives
// nullopt, even if part of its reply had arrived.
H2Result H2Client::result() const {
  H2Result result;
  for (const Stream& s : streams_) {
    result.responses.push_back(s.closed && s.answered ? std::optional<Response>(s.response) : std::nullopt);
  }
  result.initial_window = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  result.max_frame_size = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_FRAME_SIZE);
  result.max_header_list_size = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  result.connection_window = nghttp2_session_get_remote_window_size(session_);
  result.goaway = goaway_;
  return result;
}

// Lays out the 9-byte frame header, big-endian: 3 bytes of length, type, flags, 4 bytes of stream
// id. A 4-byte payload starts with 00 00 04. The length must fit in 24 bits, as higher bits are
// dropped.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string bytes;
  const std::size_t length = payload.size();
  for (const std::size_t shift : {16, 8, 0}) bytes += static_cast<char>((length >> shift) & 0xff);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  for (const std::size_t shift : {24, 16, 8, 0}) bytes += static_cast<char>((stream >> shift) & 0xff);
  bytes += payload;
  return bytes;
}

// GET /ping as an HPACK block: static-table :method GET and :scheme http, and
// :path and :authority as literals with indexed names, never indexed.
std::string request_header_block(std::string_view method, std::string_view path, std::string_view authority) {
  // 0x82 and 0x83 are the static entries for GET and POST, and 0x86 is the http scheme. Any method
  // other than POST is therefore sent as GET.
  std::string block = method == "POST" ? "\x83\x86" : "\x82\x86";
  block += '\x04';
  // A single length byte holds at most 126: 127 would announce a longer length, and the top bit
  // marks Huffman coding. The same goes for the authority below.
  block += static_cast<char>(path.size());
  block += path;
  block += '\x01';
  block += static_cast<char>(authority.size());
  block += authority;
  return block;
}

std::string ping_header_block(std::uint16_t port) {
  return request_header_block("GET", "/ping", "127.0.0.1:" + std::to_string(port));
}

namespace h2 {

// Reads the server's frames until GOAWAY, the end of the connection or
// `enough` says so. Bytes read past that frame are left for the next read.
std::vector<Frame> read_frames(Connection& connection, const std::function<bool(const std::vector<Frame>&)>& enough) {
  std::vector<Frame> frames;
  std::string received;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(received[i])); };
  const auto word = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  for (;;) {
    // The first test guards the second, which reads the length from the first three bytes. A frame
    // is taken only once its header and whole payload are here.
    if (received.size() >= 9 && received.size() >= 9 + (byte(0) << 16 | byte(1) << 8 | byte(2))) {
      const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
      Frame frame{static_cast<std::uint8_t>(byte(3)), static_cast<std::uint8_t>(byte(4)), word(5) & 0x7fffffff, 0,
                  received.substr(9, length)};
      // In GOAWAY the error code follows the 4-byte last stream id, so it starts at 9 + 4 = 13. In
      // the other two types the value opens the payload, at 9.
      if (frame.type == H2_GOAWAY && length >= 8) frame.code = word(13);
      if (frame.type == H2_RST_STREAM && length >= 4) frame.code = word(9);
      if (frame.type == H2_WINDOW_UPDATE && length >= 4) frame.code = word(9) & 0x7fffffff;
      received.erase(0, 9 + length);
      frames.push_back(std::move(frame));
      // `enough` is asked after every frame added, so it never sees an empty list and may use
      // back().
      if (frames.back().type == H2_GOAWAY || enough(frames)) {
        connection.unread(std::move(received));
        return frames;
      }
      continue;
    }
    const std::string more = connection.read_some();
    // The frames so far are returned when the connection ends or stays silent until the deadline,
    // and a partial frame is dropped. Callers must check that the frame they wanted is there.
    if (more.empty()) return frames;
    received += more;
  }
}

bool has_frame(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream) {
  return std::any_of(frames.begin(), frames.end(),
                     [&](const Frame& f) { return f.type == type && f.stream == stream; });
}

// The result points into `frames`, so it must not be used after that vector changes or is
// destroyed.
const Frame* find_frame(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream) {
  const auto it = std::find_if(frames.begin(), frames.end(),
                               [&](const Frame& f) { return f.type == type && f.stream == stream; });
  return it == frames.end() ? nullptr : &*it;
}

// Sends PING and reads until its ACK, twice: everything the server wrote in
// answer to what was sent before has then been read (the first ACK may share
// a write with frames queued after it). Returns the frames read.
std::vector<Frame> sync(Connection& connection) {
  std::vector<Frame> frames;
  for (int i = 0; i < 2; ++i) {
    // A PING payload must be exactly 8 bytes.
    if (!connection.write(h2_frame(H2_PING, 0, 0, "syncsync"))) return frames;
    auto got = read_frames(connection, [](const std::vector<Frame>& f) {
      return f.back().type == H2_PING && (f.back().flags & H2_ACK) != 0;
    });
    frames.insert(frames.end(), got.begin(), got.end());
  }
  return frames;
}

}  // namespace h2

}  // namespace orvani::hub::test_clients
