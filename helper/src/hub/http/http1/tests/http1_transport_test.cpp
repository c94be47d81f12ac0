// HTTP/1.x over real sockets: keep-alive and versions, bodies, 100 Continue,
// and the limits of heads, bodies and chunk framing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/http/http1/http1_session.h"
#include "hub/http/http2/http2_session.h"
#include "hub/http/server/first_bytes.h"
#include "hub/http/server/server.h"
#include "hub/http/testing/test_clients.h"
#include "hub/http/testing/test_server.h"
#include "hub/http/testing/transport_fixture.h"
#include "hub/supervisor/start.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_clients;
using namespace test_clients::h2;
using test_clients::Connection;  // not the server's hub::Connection

// One expected reply: its status (200 carries the digest) and its Connection
// field (nullptr: none).
struct Http1Reply {
  unsigned status;
  const char* connection;
};

// What the client sends at once, then the replies it waits for.
struct Http1Step {
  std::string send;
  std::vector<Http1Reply> replies;
};

TEST_F(Transport, Http1KeepAliveAndVersions) {
  const std::string ping = test_clients::http1_request(port(), "GET", "/ping");
  const struct {
    const char* name;
    std::vector<Http1Step> steps;
    bool server_closes;  // after the last reply; otherwise the connection is shown to stay by its last step
  } rows[] = {
      {"HTTP/1.1 keeps the connection; a body nobody wants is skipped, a pipelined request follows it",
       {{ping, {{200, nullptr}}},
        {test_clients::http1_request(port(), "POST", "/ping", std::string(100000, 'x')) + ping,
         {{405, nullptr}, {200, nullptr}}}},
       false},
      {"HTTP/1.0 without keep-alive: reply, then close", {{"GET /ping HTTP/1.0\r\n\r\n", {{200, "close"}}}}, true},
      {"HTTP/1.0 with keep-alive: the connection stays for the next request only if it asks again",
       {{"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {{200, "keep-alive"}}},
        {"GET /ping HTTP/1.0\r\n\r\n", {{200, "close"}}}},
       true},
      {"HTTP/1.1 with Connection: close",
       {{test_clients::http1_request(port(), "GET", "/ping", std::nullopt, std::nullopt, "Connection: close\r\n"),
         {{200, "close"}}}},
       true},
      {"a chunked body nobody wants is skipped",
       {{"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + ping,
         {{405, nullptr}, {200, nullptr}}}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    for (const Http1Step& step : row.steps) {
      ASSERT_TRUE(connection.write(step.send));
      for (const Http1Reply& expected : step.replies) {
        const auto reply = connection.read_response();
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(reply->status, expected.status);
        EXPECT_EQ(reply->body, expected.status == 200 ? std::string(DIGEST) : NOT_ALLOWED);
        EXPECT_EQ(reply->has("connection"), expected.connection != nullptr);
        if (expected.connection != nullptr) {
          EXPECT_EQ(reply->header("connection"), expected.connection);
        }
      }
    }
    if (row.server_closes) {
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

// The start route read the whole body and refused it as JSON, and the
// connection then answered the ping sent after it.
void expect_body_refused_then_ping(Connection& connection) {
  auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_EQ(reply->body.rfind("Request body deserialize error: ", 0), 0u) << reply->body;
  auto next = connection.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, DIGEST);
}

TEST_F(Transport, Http1BodyReachesTheRoute) {
  // A chunked body of several chunks, larger than one read, read whole and
  // handed to the start route, whose decoder refuses it; the connection stays.
  Connection connection(port());
  std::string chunked;
  for (int i = 0; i < 40; ++i) chunked += "1000\r\n" + std::string(0x1000, '[') + "\r\n";
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(connection.write("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n" +
                               chunked + test_clients::http1_request(port(), "GET", "/ping")));
  expect_body_refused_then_ping(connection);
}

TEST_F(Transport, Http1ExpectContinue) {
  const std::string head = "Host: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n";
  {
    SCOPED_TRACE("a route that wants the body asks for it, reads it and the connection stays");
    Connection connection(port());
    ASSERT_TRUE(connection.write("POST /start HTTP/1.1\r\nContent-Type: application/json\r\n" + head + "\r\n"));
    auto interim = connection.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    ASSERT_TRUE(connection.write("{}" + test_clients::http1_request(port(), "GET", "/ping")));
    expect_body_refused_then_ping(connection);
  }
  {
    SCOPED_TRACE("a route that wants no body answers at once and closes: the body will never come");
    Connection connection(port());
    ASSERT_TRUE(connection.write("POST /ping HTTP/1.1\r\n" + head + "\r\n"));
    auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 405u);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// A chunked body's framing is bounded like a head: a chunk-size line or a
// trailer section that never ends is refused, and what the client sends is
// not kept.
TEST(Limits, ChunkFramingOverHttp1) {
  Server server(small_limits());
  const std::string start = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n";
  const std::string stop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless_extension = "1;" + std::string(HTTP1_HEADER_LIMIT + 1024, 'e');
  std::string endless_trailers = "2\r\n{}\r\n0\r\n";
  while (endless_trailers.size() < HTTP1_HEADER_LIMIT + 1024) endless_trailers += "X-Trailer: 0123456789abcdef\r\n";
  const struct {
    const char* name;
    std::string bytes;
    unsigned status;
    bool closes;
  } rows[] = {
      {"a chunk extension that never ends, for a route that wants the body", start + endless_extension, 400, true},
      {"a chunk extension that never ends, in a body nobody wants", stop + endless_extension, 400, true},
      {"trailer fields that never end", start + endless_trailers, 400, true},
      {"an extension and a trailer within bounds",
       start + "2;name=value\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n", 400 /* the route: no path */, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(server.port());
    connection.write(row.bytes);  // the server may close before reading it all
    const auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, row.status);
    if (row.closes) {
      EXPECT_TRUE(connection.closed_by_server());
    } else {
      EXPECT_TRUE(ping_over(connection, server.port()));
    }
  }
}

TEST(Limits, Http1Timeouts) {
  const auto with = [](std::chrono::milliseconds idle, std::chrono::milliseconds request) {
    ServerOptions options = small_limits();
    options.idle_timeout = idle;
    options.request_timeout = request;
    return options;
  };
  const struct {
    const char* name;
    ServerOptions options;
    std::function<void(Connection&, std::uint16_t)> act;  // then the server must close the connection
  } rows[] = {
      {"a connection that never sends a byte", with(200ms, 10s), [](Connection&, std::uint16_t) {}},
      {"an idle connection after a request", with(200ms, 10s),
       [](Connection& c, std::uint16_t port) { ASSERT_TRUE(ping_over(c, port)); }},
      {"a head that stops", with(10s, 200ms), [](Connection& c, std::uint16_t) { c.write("GET /ping HTTP/1.1\r\n"); }},
      {"a head sent a byte at a time, for longer than its time", with(10s, 300ms),
       [](Connection& c, std::uint16_t) {
         for (int i = 0; i < 40 && c.write("a"); ++i) std::this_thread::sleep_for(25ms);
       }},
      {"a body that stops", with(10s, 200ms),
       [](Connection& c, std::uint16_t) {
         c.write("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 100\r\n\r\n{\"path\"");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Server server(row.options);
    Connection connection(server.port());
    ASSERT_TRUE(connection.connected());
    row.act(connection, server.port());
    EXPECT_TRUE(connection.closed_by_server());
    Connection other(server.port());
    EXPECT_TRUE(ping_over(other, server.port())) << "the server stopped serving";
  }
}

TEST(Limits, BodyLimitOverHttp1) {
  Server server(small_limits());
  const std::string head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const auto chunked = [](std::size_t size) {
    std::string body;
    for (std::size_t sent = 0; sent < size; sent += 256) body += "100\r\n" + std::string(256, ' ') + "\r\n";
    return body + "0\r\n\r\n";
  };
  const struct {
    const char* name;
    std::string bytes;
    unsigned status;
  } rows[] = {
      {"a Content-Length over the limit, refused before the body", head + "Content-Length: 1025\r\n\r\n", 413},
      {"a chunked body crossing the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(2048), 413},
      {"a chunked body nobody wants, crossing the limit",
       "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(2048), 413},
      {"a chunked body at the limit reaches the route", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1024),
       400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(server.port());
    connection.write(row.bytes);
    const auto reply = connection.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, row.status);
    if (row.status == 413) {
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

}  // namespace
}  // namespace orvani::hub
