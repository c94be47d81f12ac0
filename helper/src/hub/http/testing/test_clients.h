#pragma once
// Small HTTP/1.1 and HTTP/2 clients for the server tests. Every operation has
// a deadline, so a server that does not answer fails a test instead of
// hanging it.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvani::hub::test_clients {

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();

  bool connected() const { return connected_; }
  // The client's own port (0 when not connected).
  std::uint16_t local_port() const;
  bool write(std::string_view bytes);
  // Reads one HTTP/1.x response; nothing if the connection closed or timed out first.
  std::optional<Response> read_response(bool head_request = false);
  // True when the server closes the connection (after any bytes) within the deadline.
  bool closed_by_server();
  // Reads whatever arrives; empty on close, error or timeout.
  std::string read_some();
  // Puts `bytes` back before anything not yet read: the next read returns them first.
  void unread(std::string bytes) { pending_ = std::move(bytes) + pending_; }

 private:
  template <class Start>
  bool run(Start start);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;  // bytes read but not yet consumed by read_response, or put back
  bool connected_ = false;
};

// HTTP/1.1 request text with Host 127.0.0.1:<port> and, when `body` is set,
// Content-Length.
std::string http1_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::optional<std::string>& content_type = std::nullopt,
                          std::string_view extra_headers = {});

struct H2Request {
  std::string method;
  std::string target;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  bool reset_after_headers = false;  // send part of the body, then RST_STREAM
};

struct H2Result {
  std::vector<std::optional<Response>> responses;  // per request; nothing when the stream was reset or unanswered
  std::uint32_t initial_window = 0;               // the server's SETTINGS
  std::uint32_t max_frame_size = 0;
  std::uint32_t max_header_list_size = 0;
  std::int32_t connection_window = 0;             // what we may send on the connection after the exchange
  bool goaway = false;
};

// One h2c connection (prior knowledge) that sends a batch of requests at once
// and waits for all of their replies. One exchange per client.
class H2Client {
 public:
  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends every request on its own stream and waits until each is answered
  // or reset, the server sends GOAWAY or closes, or a read times out.
  H2Result exchange(const std::vector<H2Request>& requests);

 private:
  struct Stream {
    const H2Request* request = nullptr;
    std::size_t sent = 0;  // body bytes handed to nghttp2
    Response response;
    bool closed = false;
    bool answered = false;
  };

  static Stream* find(nghttp2_session* session, std::int32_t id);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags,
                       void* user);
  static int on_data_chunk(nghttp2_session* session, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* user);
  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t error, void* user);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user);

  void submit(const H2Request& request, Stream& stream);
  bool all_closed() const;
  // Writes what nghttp2 has to send, then the resets once the requests that
  // ask for one have sent half their body. False when the connection broke.
  bool send_pending();
  H2Result result() const;

  std::uint16_t port_;
  std::vector<Stream> streams_;  // never resized while nghttp2 holds pointers into it
  nghttp2_session* session_ = nullptr;
  Connection connection_;
  bool goaway_ = false;
  bool reset_sent_ = false;
};

// One HTTP/2 frame: the 9-byte frame head, then `payload`.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);

// A request's head as an HPACK block: static-table :method (GET or POST) and
// :scheme http, and :path and :authority (each shorter than 127 bytes) as
// literals with indexed names, never indexed.
std::string request_header_block(std::string_view method, std::string_view path, std::string_view authority);
// GET /ping for 127.0.0.1:`port`, so.
std::string ping_header_block(std::uint16_t port);

// Raw HTTP/2 frames, for tests that send what no well-behaved client would.
namespace h2 {

constexpr std::uint8_t H2_DATA = 0x0, H2_HEADERS = 0x1, H2_RST_STREAM = 0x3, H2_SETTINGS = 0x4, H2_PING = 0x6,
                       H2_GOAWAY = 0x7, H2_WINDOW_UPDATE = 0x8, H2_CONTINUATION = 0x9;
constexpr std::uint8_t H2_END_STREAM = 0x1, H2_ACK = 0x1, H2_END_HEADERS = 0x4, H2_PADDED = 0x8;
constexpr std::uint32_t H2_NO_ERROR = 0x0, H2_PROTOCOL_ERROR = 0x1, H2_INTERNAL_ERROR = 0x2, H2_STREAM_CLOSED = 0x5,
                        H2_CANCEL = 0x8;


// A frame the server sent: its type, flags, stream, payload, and the first
// four bytes of its payload (an error code for RST_STREAM, an increment for
// WINDOW_UPDATE), or the second four (GOAWAY).
struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::uint32_t code;
  std::string payload;
};

// Reads the server's frames until GOAWAY, the end of the connection or
// `enough` says so. Bytes read past that frame are left for the next read.
std::vector<Frame> read_frames(Connection& connection, const std::function<bool(const std::vector<Frame>&)>& enough);
bool has_frame(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream);
const Frame* find_frame(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream);
// Sends PING and reads until its ACK, twice: everything the server wrote in
// answer to what was sent before has then been read (the first ACK may share
// a write with frames queued after it). Returns the frames read.
std::vector<Frame> sync(Connection& connection);

}  // namespace h2

}  // namespace orvani::hub::test_clients
