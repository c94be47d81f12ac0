// HTTP/1 replies byte for byte, Date aside, however the request arrives:
// whole (the session answers from the readiness handler where it can), a
// byte at a time (its coroutine reads the rest), or pipelined behind other
// requests. Both ways of serving a request must give the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hub/http/http1/http1_session.h"
#include "hub/http/testing/test_clients.h"
#include "hub/http/testing/test_server.h"

namespace orvani::hub {
namespace {

using test_clients::Connection;
using test_clients::Server;

constexpr std::string_view DATE_FIELD = "\r\nDate: ";
constexpr std::string_view DATE_PLACEHOLDER = "<date>";
constexpr std::size_t DATE_SIZE = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
constexpr std::size_t MAX_BODY = 1024;

constexpr const char* UTF8 = "text/plain; charset=utf-8";
constexpr const char* PLAIN = "text/plain";

// The reply as the session writes it, with DATE_PLACEHOLDER for the Date.
// `with_body` false: a reply to HEAD, its Content-Length still the body's.
std::string reply_bytes(std::string_view status, std::string_view content_type, std::string_view connection,
                        std::string_view body, bool with_body = true) {
  std::string out = "HTTP/1.1 " + std::string(status) + std::string(DATE_FIELD) + std::string(DATE_PLACEHOLDER) +
                    "\r\nContent-Length: " + std::to_string(body.size());
  if (!content_type.empty()) out += "\r\nContent-Type: " + std::string(content_type);
  if (!connection.empty()) out += "\r\nConnection: " + std::string(connection);
  out += "\r\n\r\n";
  if (with_body) out += body;
  return out;
}

// `received` with each well-formed Date value replaced by DATE_PLACEHOLDER;
// a malformed one stays, and so fails the comparison.
std::string without_dates(std::string received) {
  for (std::size_t at = received.find(DATE_FIELD); at != std::string::npos; at = received.find(DATE_FIELD, at + 1)) {
    const std::size_t value = at + DATE_FIELD.size();
    const bool whole = value + DATE_SIZE + 2 <= received.size();
    if (whole && received.compare(value + DATE_SIZE, 2, "\r\n") == 0 &&
        received.compare(value + DATE_SIZE - 4, 4, " GMT") == 0) {
      received.replace(value, DATE_SIZE, DATE_PLACEHOLDER);
    }
  }
  return received;
}

// Everything the server sends until it closes the connection.
std::string read_until_closed(Connection& connection) {
  std::string received;
  for (std::string more = connection.read_some(); !more.empty(); more = connection.read_some()) received += more;
  return received;
}

// `bytes` in the pieces a slow client sends: a byte at a time, except for a
// long input's middle, which goes in 1 KiB pieces so that a row stays quick.
std::vector<std::string_view> slow_pieces(std::string_view bytes) {
  constexpr std::size_t EDGE = 1024;
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < bytes.size();) {
    const bool edge = at < EDGE || bytes.size() - at <= EDGE;
    const std::size_t n = edge ? 1 : std::min(EDGE, bytes.size() - EDGE - at);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  return pieces;
}

enum class Routing { Normal, NoRouteWork };

struct Row {
  const char* name;
  Routing routing;
  std::string request;
  std::string reply;
  bool keeps;  // the connection stays after the reply
};

const std::string DIGEST(test_clients::TEST_DIGEST);
const std::string JSON_HEAD = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
// The start route decodes "{}" and refuses it: no program starts.
const std::string NO_PATH =
    reply_bytes("400 Bad Request", UTF8, "", "Request body deserialize error: missing field `path` at line 1 column 2");
const std::string NOT_ALLOWED = "HTTP method not allowed";

// A head over the limit. Where Beast stops depends on how the bytes came
// (its limit counts from the request line, or from the fields once that line
// came in an earlier read), so the server may close before it read the end.
std::string head_over_the_limit() {
  return "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(HTTP1_HEADER_LIMIT + 1, 'a') + "\r\n\r\n";
}

// A chunked body whose second chunk's size line crosses MAX_BODY, the input's end.
std::string chunked_over_the_limit() {
  return JSON_HEAD + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, '[') + "\r\n64\r\n";
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"GET over HTTP/1.1", Routing::Normal, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       reply_bytes("200 OK", UTF8, "", DIGEST), true},
      {"GET over HTTP/1.0", Routing::Normal, "GET /ping HTTP/1.0\r\n\r\n", reply_bytes("200 OK", UTF8, "close", DIGEST),
       false},
      {"GET over HTTP/1.0 with keep-alive", Routing::Normal, "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       reply_bytes("200 OK", UTF8, "keep-alive", DIGEST), true},
      {"GET over HTTP/1.1 with Connection: close", Routing::Normal,
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", reply_bytes("200 OK", UTF8, "close", DIGEST),
       false},
      {"HEAD: the length of the body it would have, no body", Routing::Normal,
       "HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       reply_bytes("405 Method Not Allowed", UTF8, "", NOT_ALLOWED, false), true},
      {"a body nobody wants is skipped", Routing::Normal,
       "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
       reply_bytes("405 Method Not Allowed", UTF8, "", NOT_ALLOWED), true},
      {"POST /start with a Content-Length body", Routing::Normal, JSON_HEAD + "Content-Length: 2\r\n\r\n{}", NO_PATH,
       true},
      {"POST /start with a chunked body", Routing::Normal,
       JSON_HEAD + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n", NO_PATH, true},
      {"POST /start asking for 100 Continue, its body sent at once", Routing::Normal,
       JSON_HEAD + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n{}", "HTTP/1.1 100 Continue\r\n\r\n" + NO_PATH,
       true},
      {"route work with none of the bound left", Routing::NoRouteWork, "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       reply_bytes("503 Service Unavailable", PLAIN, "", "Too many requests in progress; try again later"), true},
      {"a malformed request line", Routing::Normal, "GET /ping HTTP/9\r\n\r\n",
       reply_bytes("400 Bad Request", PLAIN, "close", "Bad Request"), false},
      {"a head over its limit", Routing::Normal, head_over_the_limit(),
       reply_bytes("431 Request Header Fields Too Large", PLAIN, "close", "Request Header Fields Too Large"), false},
      {"a Content-Length over the body limit", Routing::Normal, JSON_HEAD + "Content-Length: 1025\r\n\r\n",
       reply_bytes("413 Payload Too Large", PLAIN, "close", "Payload Too Large"), false},
      {"a chunked body crossing the body limit", Routing::Normal, chunked_over_the_limit(),
       reply_bytes("413 Payload Too Large", PLAIN, "close", "Payload Too Large"), false},
  };
  return table;
}

// Ends a connection that a row leaves open.
const std::string CLOSING_REQUEST = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
const std::string CLOSING_REPLY = reply_bytes("200 OK", UTF8, "close", DIGEST);

class Http1ReplyBytes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerOptions options;
    options.max_body = MAX_BODY;
    normal_ = new Server(options);
    options.max_route_work = 0;
    no_route_work_ = new Server(options);
  }
  static void TearDownTestSuite() {
    delete normal_;
    delete no_route_work_;
    normal_ = no_route_work_ = nullptr;
  }
  static std::uint16_t port(Routing routing) {
    return (routing == Routing::Normal ? normal_ : no_route_work_)->port();
  }

  // Sends `pieces` one write each on a new connection, and returns what the
  // server sent until it closed it, Dates replaced.
  static std::string exchange(Routing routing, const std::vector<std::string_view>& pieces) {
    Connection connection(port(routing));
    EXPECT_TRUE(connection.connected());
    for (const std::string_view piece : pieces) {
      if (!connection.write(piece)) break;  // the server closed: what it sent tells why
    }
    return without_dates(read_until_closed(connection));
  }

  static Server* normal_;
  static Server* no_route_work_;
};
Server* Http1ReplyBytes::normal_ = nullptr;
Server* Http1ReplyBytes::no_route_work_ = nullptr;

// The row's request, with a request that ends the connection when the row
// leaves it open; and what the server answers to that.
std::string whole_input(const Row& row) { return row.request + (row.keeps ? CLOSING_REQUEST : ""); }
std::string whole_reply(const Row& row) { return row.reply + (row.keeps ? CLOSING_REPLY : ""); }

TEST_F(Http1ReplyBytes, SentWhole) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string input = whole_input(row);
    EXPECT_EQ(exchange(row.routing, {input}), whole_reply(row));
  }
}

TEST_F(Http1ReplyBytes, SentAByteAtATime) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string input = whole_input(row);
    EXPECT_EQ(exchange(row.routing, slow_pieces(input)), whole_reply(row));
  }
}

// Every request that leaves the connection open, one after the other in one
// write, then each request that ends it.
TEST_F(Http1ReplyBytes, Pipelined) {
  for (const Routing routing : {Routing::Normal, Routing::NoRouteWork}) {
    std::string keeping_input;
    std::string keeping_reply;
    for (const Row& row : rows()) {
      if (row.routing != routing || !row.keeps) continue;
      keeping_input += row.request;
      keeping_reply += row.reply;
    }
    std::vector<const Row*> closing;
    for (const Row& row : rows()) {
      if (row.routing == routing && !row.keeps) closing.push_back(&row);
    }
    if (closing.empty()) {
      SCOPED_TRACE("ended by a request with Connection: close");
      EXPECT_EQ(exchange(routing, {keeping_input + CLOSING_REQUEST}), keeping_reply + CLOSING_REPLY);
    }
    for (const Row* row : closing) {
      SCOPED_TRACE(row->name);
      EXPECT_EQ(exchange(routing, {keeping_input + row->request}), keeping_reply + row->reply);
    }
  }
}

}  // namespace
}  // namespace orvani::hub
