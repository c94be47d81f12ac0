// The server over real sockets on an ephemeral 127.0.0.1 port: the same
// requests over HTTP/1.1 and HTTP/2 (prior knowledge) get the same replies,
// and broken clients do not stop the server from serving the next one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "hub/http/server/first_bytes.h"
#include "hub/http/http1/http1_session.h"
#include "hub/http/http2/http2_session.h"
#include "hub/http/server/server.h"
#include "hub/http/testing/test_clients.h"
#include "hub/http/testing/test_server.h"
#include "hub/supervisor/start.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::hub {
namespace {

namespace asio = boost::asio;
using test_clients::Connection;
using test_clients::H2Client;
using test_clients::H2Request;
using test_clients::h2_frame;
using test_clients::ping_header_block;
using namespace test_clients::h2;
using test_clients::Response;
using test_clients::Server;

constexpr std::string_view DIGEST = test_clients::TEST_DIGEST;
constexpr const char* TEXT_UTF8_TYPE = "text/plain; charset=utf-8";
constexpr const char* NOT_ALLOWED = "HTTP method not allowed";

void expect_still_serving_on(std::uint16_t port) {
  Connection connection(port);
  ASSERT_TRUE(connection.write(test_clients::http1_request(port, "GET", "/ping")));
  const auto reply = connection.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, DIGEST);
}

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::uint16_t port() { return server_->port(); }

  static std::optional<Response> http1(std::string_view method, std::string_view target) {
    Connection connection(port());
    if (!connection.write(test_clients::http1_request(port(), method, target))) return std::nullopt;
    return connection.read_response(method == "HEAD");
  }

  static std::optional<Response> h2(std::string method, std::string target) {
    auto result = H2Client(port()).exchange({H2Request{std::move(method), std::move(target)}});
    return result.responses.at(0);
  }

  // Ping from a fresh client: the server is still serving.
  static void expect_still_serving() { expect_still_serving_on(port()); }

  static Server* server_;
};
Server* Transport::server_ = nullptr;

struct RouteRow {
  const char* method;
  const char* target;
  unsigned status;
  std::string body;
  const char* content_type;  // nullptr: no Content-Type
  std::size_t content_length;
};

const RouteRow ROUTE_ROWS[] = {
    {"GET", "/ping", 200, std::string(DIGEST), TEXT_UTF8_TYPE, 64},
    {"GET", "/ping/x", 200, std::string(DIGEST), TEXT_UTF8_TYPE, 64},
    {"GET", "/ping/", 200, std::string(DIGEST), TEXT_UTF8_TYPE, 64},
    {"GET", "/ping?x=1", 200, std::string(DIGEST), TEXT_UTF8_TYPE, 64},
    {"GET", "/Ping", 405, NOT_ALLOWED, TEXT_UTF8_TYPE, 23},
    {"GET", "/pingx", 405, NOT_ALLOWED, TEXT_UTF8_TYPE, 23},
    {"GET", "/", 405, NOT_ALLOWED, TEXT_UTF8_TYPE, 23},
    {"POST", "/ping", 405, NOT_ALLOWED, TEXT_UTF8_TYPE, 23},
    {"GET", "/anything", 405, NOT_ALLOWED, TEXT_UTF8_TYPE, 23},
    {"HEAD", "/ping", 405, "", TEXT_UTF8_TYPE, 23},  // no body, the length of the one it would have
};

void expect_row(const RouteRow& row, const std::optional<Response>& reply, const char* protocol) {
  SCOPED_TRACE(std::string(protocol) + " " + row.method + " " + row.target);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->status, row.status);
  EXPECT_EQ(reply->body, row.body);
  EXPECT_EQ(reply->header("content-type"), row.content_type ? row.content_type : "");
  EXPECT_EQ(reply->has("content-type"), row.content_type != nullptr);
  EXPECT_EQ(reply->header("content-length"), std::to_string(row.content_length));
  EXPECT_EQ(reply->header("date").size(), 29u) << reply->header("date");
}

TEST_F(Transport, RouteTableOverHttp1) {
  for (const auto& row : ROUTE_ROWS) expect_row(row, http1(row.method, row.target), "HTTP/1.1");
}

TEST_F(Transport, RouteTableOverHttp2) {
  std::vector<H2Request> requests;
  for (const auto& row : ROUTE_ROWS) requests.push_back({row.method, row.target});
  // All streams of one connection at once.
  const auto result = H2Client(port()).exchange(requests);
  ASSERT_EQ(result.responses.size(), std::size(ROUTE_ROWS));
  for (std::size_t i = 0; i < std::size(ROUTE_ROWS); ++i) expect_row(ROUTE_ROWS[i], result.responses[i], "h2");
}

TEST_F(Transport, Http2Settings) {
  const auto result = H2Client(port()).exchange({H2Request{"GET", "/ping"}});
  EXPECT_EQ(result.initial_window, 0x100000u);
  EXPECT_EQ(result.max_frame_size, 16384u);
  EXPECT_EQ(result.max_header_list_size, 64u * 1024);
  // Never raised: body bytes beyond it are granted against the body budget.
  EXPECT_EQ(result.connection_window, 65535);
  EXPECT_FALSE(result.goaway);
}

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

TEST_F(Transport, BrokenClientsGetTheHttpLayersAnswerAndOthersAreServed) {
  const struct {
    const char* name;
    std::string bytes;
    unsigned status;  // 0: a close without a reply is also fine
  } rows[] = {
      {"malformed request line", "GET /ping HTTP/9\r\n\r\n", 400},
      {"not HTTP at all", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
      {"broken h2 preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", 400},
      {"oversized header section",
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(HTTP1_HEADER_LIMIT + 1, 'a') + "\r\n\r\n",
       431},
      {"bad chunk", "POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      Connection connection(port());
      ASSERT_TRUE(connection.connected());
      connection.write(row.bytes);  // the server may close before reading it all
      if (row.status != 0) {
        auto reply = connection.read_response();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
      }
      EXPECT_TRUE(connection.closed_by_server());
    }
    expect_still_serving();
  }
}

struct Goaway {
  std::uint32_t last_stream;
  std::uint32_t error_code;
};

// Reads frames until the server's GOAWAY (or the end). `streams_answered`
// collects the streams of the HEADERS frames the server sent.
std::optional<Goaway> read_until_goaway(Connection& connection, std::vector<std::uint32_t>& streams_answered) {
  std::string received;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(received[i])); };
  const auto word = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  for (int reads = 0; reads < 50;) {
    if (received.size() >= 9 && received.size() >= 9 + (byte(0) << 16 | byte(1) << 8 | byte(2))) {
      const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
      const std::uint32_t type = byte(3);
      const std::uint32_t stream = word(5) & 0x7fffffff;
      if (type == 0x7 && length >= 8) return Goaway{word(9) & 0x7fffffff, word(13)};
      if (type == 0x1) streams_answered.push_back(stream);
      received.erase(0, 9 + length);
      continue;
    }
    const std::string more = connection.read_some();
    if (more.empty()) break;
    received += more;
    ++reads;
  }
  return std::nullopt;
}

TEST_F(Transport, Http2ConnectionErrorsGetGoaway) {
  constexpr std::uint8_t DATA = 0x0, HEADERS = 0x1, SETTINGS = 0x4;
  constexpr std::uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;
  constexpr std::uint32_t PROTOCOL_ERROR = 0x1;
  const std::string ping = ping_header_block(port());
  const struct {
    const char* name;
    std::string frames;
    std::uint32_t last_stream;
  } rows[] = {
      {"DATA on stream 0", h2_frame(DATA, 0, 0, "x"), 0},
      // Opening stream 5 closed the idle streams 1 and 3.
      {"HEADERS on a stream id the client skipped",
       h2_frame(HEADERS, END_STREAM | END_HEADERS, 5, ping) + h2_frame(HEADERS, END_STREAM | END_HEADERS, 3, ping),
       5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    ASSERT_TRUE(connection.write(std::string(HTTP2_PREFACE) + h2_frame(SETTINGS, 0, 0, "") + row.frames));
    std::vector<std::uint32_t> answered;
    const std::optional<Goaway> goaway = read_until_goaway(connection, answered);
    ASSERT_TRUE(goaway) << "no GOAWAY";
    EXPECT_EQ(goaway->error_code, PROTOCOL_ERROR);
    EXPECT_EQ(goaway->last_stream, row.last_stream);
    EXPECT_TRUE(std::find(answered.begin(), answered.end(), 3u) == answered.end()) << "a skipped stream was served";
    EXPECT_TRUE(connection.closed_by_server());
    expect_still_serving();
  }
}

TEST_F(Transport, Http2BodiesAndResets) {
  {
    SCOPED_TRACE("POST /start with a body and no Content-Type flows through to the route");
    const auto result = H2Client(port()).exchange(
        {H2Request{"POST", "/start", std::string(R"({"path":"/no/such/program","arg":"x"})")}});
    ASSERT_TRUE(result.responses[0]);
    // This server starts programs from no folder, so the start is refused.
    EXPECT_EQ(result.responses[0]->status, 200u);
    EXPECT_EQ(result.responses[0]->body, folder_refusal_text("/no/such/program", ""));
    EXPECT_EQ(result.responses[0]->header("content-type"), TEXT_UTF8_TYPE);
  }
  {
    SCOPED_TRACE("a stream reset in the middle of its body leaves the other streams and the server working");
    H2Request reset{"POST", "/start", std::string(200000, '{'), std::string("application/json")};
    reset.reset_after_headers = true;
    const auto result = H2Client(port()).exchange(
        {reset, H2Request{"POST", "/ping", std::string(300000, 'x')}, H2Request{"GET", "/ping"}});
    EXPECT_FALSE(result.responses[0]);
    ASSERT_TRUE(result.responses[1]);
    EXPECT_EQ(result.responses[1]->status, 405u);
    ASSERT_TRUE(result.responses[2]);
    EXPECT_EQ(result.responses[2]->body, DIGEST);
    expect_still_serving();
  }
  {
    SCOPED_TRACE("a body of the largest size allowed, many connection windows, arrives whole");
    const std::string envelope = "{\"path\":\"\",\"arg\":\"\"}";
    const std::string big(ServerOptions{}.max_body - envelope.size(), 'a');
    const auto result = H2Client(port()).exchange({H2Request{
        "POST", "/start", "{\"path\":\"" + big + "\",\"arg\":\"\"}", std::string("application/json")}});
    ASSERT_TRUE(result.responses[0]);
    EXPECT_EQ(result.responses[0]->status, 200u);
  }
}

// ---- Limits: each row runs its own server with small values.

using namespace std::chrono_literals;

// Lets gated route work go when a test ends, before its server is destroyed.
struct ReleaseOnExit {
  test_clients::GatedPrograms& programs;
  ~ReleaseOnExit() { programs.release(); }
};

ServerOptions small_limits() {
  ServerOptions options;
  options.max_connections = 3;
  options.idle_timeout = 10s;
  options.request_timeout = 10s;
  options.max_body = 1024;
  options.max_streams = 3;
  return options;
}

// The DATA the server sent on `stream`, concatenated.
std::string data_on(const std::vector<Frame>& frames, std::uint32_t stream) {
  std::string data;
  for (const Frame& f : frames) {
    if (f.type == H2_DATA && f.stream == stream) data += f.payload;
  }
  return data;
}

bool ends_stream(const std::vector<Frame>& frames, std::uint32_t stream) {
  return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) {
    return (f.type == H2_DATA || f.type == H2_HEADERS) && f.stream == stream && (f.flags & H2_END_STREAM) != 0;
  });
}

std::string h2_start(std::string_view extra = {}) {
  return std::string(HTTP2_PREFACE) + h2_frame(H2_SETTINGS, 0, 0, "") + std::string(extra);
}

// POST /start as an HPACK block (literal :path and content-type), plus any
// literal fields in `extra` (already encoded).
std::string start_header_block(std::uint16_t port, std::string_view extra = {}) {
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  std::string block = "\x83\x86\x04\x06/start";
  block += '\x01';
  block += static_cast<char>(authority.size());
  block += authority;
  block += extra;
  return block;
}

std::optional<Response> ping_over(Connection& connection, std::uint16_t port) {
  if (!connection.write(test_clients::http1_request(port, "GET", "/ping"))) return std::nullopt;
  return connection.read_response();
}

// A reply far larger than the socket takes at once (the log, shared between
// requests) arrives whole over either protocol, also to several clients at
// once.
TEST(Limits, LargeSharedReplyArrivesWhole) {
  test_clients::GatedPrograms programs;
  std::string log;
#ifdef _WIN32
  // Wine's sockets are several times slower than the system's: a smaller
  // reply there stays within the test clients' deadline, also under load.
  constexpr std::size_t SIZE = 2 * 1024 * 1024;
#else
  constexpr std::size_t SIZE = 8 * 1024 * 1024;
#endif
  for (int i = 0; log.size() < SIZE; ++i) log += "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n\n";
  programs.logs = std::make_shared<const std::string>(log);
  Server server(small_limits(), &programs);
  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(readers.back()->write(test_clients::http1_request(server.port(), "GET", "/logs")));
  }
  for (auto& reader : readers) {
    const auto reply = reader->read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(reply->body == log) << "HTTP/1: " << reply->body.size() << " of " << log.size() << " bytes";
  }
  const auto h2 = H2Client(server.port()).exchange({H2Request{"GET", "/logs"}});
  for (const auto& reply : h2.responses) {
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body == log) << "HTTP/2: " << reply->body.size() << " of " << log.size() << " bytes";
  }
}

TEST(Limits, ConnectionCap) {
  {
    SCOPED_TRACE("at the cap the oldest idle connection makes room for a new client");
    Server server(small_limits());
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<Connection>(server.port()));
      ASSERT_TRUE(ping_over(*held.back(), server.port()));
      std::this_thread::sleep_for(20ms);  // distinct idle times
    }
    Connection newcomer(server.port());
    const auto reply = ping_over(newcomer, server.port());
    ASSERT_TRUE(reply) << "the new client was not served";
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(held[0]->closed_by_server()) << "the oldest idle connection stayed";
    for (int i = 1; i < 3; ++i) EXPECT_TRUE(ping_over(*held[i], server.port())) << "connection " << i;
  }
  {
    SCOPED_TRACE("with none idle, the oldest connection still reading its head makes room");
    Server server(small_limits());
    std::vector<std::unique_ptr<Connection>> heads;
    for (int i = 0; i < 3; ++i) {
      heads.push_back(std::make_unique<Connection>(server.port()));
      ASSERT_TRUE(heads.back()->write("GET /ping HTTP/1.1\r\n"));
      std::this_thread::sleep_for(20ms);  // distinct head times
    }
    Connection newcomer(server.port());
    const auto reply = ping_over(newcomer, server.port());
    ASSERT_TRUE(reply) << "the new client was not served";
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(heads[0]->closed_by_server()) << "the oldest head stayed";
  }
  {
    SCOPED_TRACE("with none idle or reading a head, the oldest one still sending a body makes room");
    Server server(small_limits());
    const std::string body = R"({"path":"/no/such/program","arg":"x"})";
    std::vector<std::unique_ptr<Connection>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::make_unique<Connection>(server.port()));
      // A body in progress: no route has the request yet.
      ASSERT_TRUE(senders.back()->write("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                        body.substr(0, 5)));
      std::this_thread::sleep_for(20ms);  // distinct body times
    }
    Connection newcomer(server.port());
    const auto reply = ping_over(newcomer, server.port());
    ASSERT_TRUE(reply) << "the new client was not served";
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(senders[0]->closed_by_server()) << "the oldest body stayed";
    ASSERT_TRUE(senders[1]->write(body.substr(5)));
    const auto answer = senders[1]->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);  // the start route's refusal of an unreadable program
  }
  {
    SCOPED_TRACE("with every connection's route work running, the new one is closed unread, and the others are answered");
    ServerOptions options = small_limits();
    options.max_connections = 2;  // one route work per worker
    test_clients::GatedPrograms programs;
    Server server(options, &programs);
    const ReleaseOnExit release{programs};
    std::vector<std::unique_ptr<Connection>> busy;
    for (int i = 0; i < 2; ++i) {
      busy.push_back(std::make_unique<Connection>(server.port()));
      ASSERT_TRUE(busy.back()->write(test_clients::http1_request(server.port(), "POST", "/stop")));
    }
    ASSERT_TRUE(programs.wait_for_entered(2));
    Connection refused(server.port());
    refused.write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.closed_by_server()) << "the new connection was served";  // a keep-alive reply would not close
    programs.release();
    for (auto& connection : busy) {
      const auto answer = connection->read_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200u);
    }
  }
}

// Route work beyond the service-wide bound is answered at once, over either
// protocol, and the bound is given back when the work ends.
TEST(Limits, RouteWorkBound) {
  ServerOptions options = small_limits();
  options.max_route_work = 1;
  test_clients::GatedPrograms programs;
  Server server(options, &programs);
  const ReleaseOnExit release{programs};
  Connection working(server.port());
  ASSERT_TRUE(working.write(test_clients::http1_request(server.port(), "POST", "/stop")));
  ASSERT_TRUE(programs.wait_for_entered(1));

  Connection over(server.port());
  ASSERT_TRUE(over.write(test_clients::http1_request(server.port(), "POST", "/stop")));
  const auto busy = over.read_response();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503u);
  EXPECT_EQ(busy->header("content-type"), "text/plain");
  EXPECT_EQ(busy->body, "Too many requests in progress; try again later");
  EXPECT_TRUE(ping_over(over, server.port())) << "the connection did not stay";  // nothing of it is left to read

  Connection h2(server.port());
  ASSERT_TRUE(h2.write(h2_start(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1,
                                         std::string("\x83\x86\x04\x05/stop\x01\x09") + "127.0.0.1"))));
  const auto frames = read_frames(h2, [](const std::vector<Frame>& f) { return has_frame(f, H2_RST_STREAM, 1); });
  const Frame* refused = find_frame(frames, H2_RST_STREAM, 1);
  ASSERT_TRUE(refused) << "the stream over the bound was not refused";
  EXPECT_EQ(refused->code, 0x7u);  // REFUSED_STREAM

  programs.release();
  const auto done = working.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200u);
  ASSERT_TRUE(over.write(test_clients::http1_request(server.port(), "POST", "/stop")));
  const auto again = over.read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u) << "the bound was not given back";
  EXPECT_EQ(programs.stops(), 2);
}

// A start whose body its client broke off must not run, though what arrived
// is a whole, valid request body.
TEST(Limits, UnfinishedBodiesNeverReachARoute) {
  test_clients::GatedPrograms programs;
  programs.release();
  Server server(small_limits(), &programs);
  const std::string body = R"({"path":"/x","arg":"y"})";
  {
    SCOPED_TRACE("HTTP/1: the connection closes before the Content-Length is reached");
    Connection connection(server.port());
    ASSERT_TRUE(connection.write("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body));
  }
  {
    SCOPED_TRACE("HTTP/2: the stream is reset before its end");
    const auto result = H2Client(server.port()).exchange(
        {H2Request{"POST", "/start", body + std::string(body.size(), ' '), std::string("application/json"), true}});
    EXPECT_FALSE(result.responses[0]);
  }
  // Whatever the server does with them happens before it answers this.
  expect_still_serving_on(server.port());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(programs.starts(), 0);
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

TEST(Limits, Http2StreamsAndBodies) {
  Server server(small_limits());
  {
    SCOPED_TRACE("a stream over max_streams open ones is refused with REFUSED_STREAM, and served once one ends");
    Connection connection(server.port());
    const std::string start = start_header_block(server.port());
    const std::string ping = ping_header_block(server.port());
    // Streams 1, 3 and 5 stay open, waiting for their bodies.
    std::string frames;
    for (std::uint32_t id = 1; id <= 5; id += 2) frames += h2_frame(H2_HEADERS, H2_END_HEADERS, id, start);
    frames += h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 7, ping);
    ASSERT_TRUE(connection.write(h2_start(frames)));
    const auto got = read_frames(connection, [](const std::vector<Frame>& f) { return has_frame(f, H2_RST_STREAM, 7); });
    const Frame* refused = find_frame(got, H2_RST_STREAM, 7);
    ASSERT_TRUE(refused) << "the fourth open stream was not refused";
    EXPECT_EQ(refused->code, 0x7u);  // REFUSED_STREAM
    ASSERT_TRUE(connection.write(h2_frame(H2_DATA, H2_END_STREAM, 1, "{}")));
    const auto ended = read_frames(connection, [](const std::vector<Frame>& f) { return has_frame(f, H2_DATA, 1); });
    ASSERT_TRUE(has_frame(ended, H2_DATA, 1)) << "stream 1 was not answered";
    ASSERT_TRUE(connection.write(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 9, ping)));
    const auto next = read_frames(connection, [](const std::vector<Frame>& f) { return has_frame(f, H2_HEADERS, 9); });
    EXPECT_TRUE(has_frame(next, H2_HEADERS, 9)) << "a stream under the limit again was not served";
  }
  {
    SCOPED_TRACE("a body crossing the limit gets 413 and ends only its stream");
    const auto result = H2Client(server.port()).exchange(
        {H2Request{"POST", "/start", std::string(5000, '{'), std::string("application/json")},
         H2Request{"POST", "/start", std::string(1024, '{'), std::string("application/json")},
         H2Request{"GET", "/ping"}});
    ASSERT_TRUE(result.responses[0]);
    EXPECT_EQ(result.responses[0]->status, 413u);
    ASSERT_TRUE(result.responses[1]);
    EXPECT_EQ(result.responses[1]->status, 400u);  // at the limit: the route refuses it as JSON
    ASSERT_TRUE(result.responses[2]);
    EXPECT_EQ(result.responses[2]->status, 200u);
    EXPECT_FALSE(result.goaway);
  }
  {
    SCOPED_TRACE("a content-length over the limit gets 413 at once");
    Connection connection(server.port());
    // content-length (static index 28) "1025", literal without indexing.
    const std::string block = start_header_block(server.port(), std::string("\x0f\x0d\x04", 3) + "1025");
    ASSERT_TRUE(connection.write(h2_start(h2_frame(H2_HEADERS, H2_END_HEADERS, 1, block))));
    const auto got = read_frames(connection, [](const std::vector<Frame>& f) { return has_frame(f, H2_RST_STREAM, 1); });
    EXPECT_TRUE(has_frame(got, H2_HEADERS, 1)) << "no reply";
    const Frame* reset = find_frame(got, H2_RST_STREAM, 1);
    ASSERT_TRUE(reset) << "the client was not told to stop sending";
    EXPECT_EQ(reset->code, 0u);  // NO_ERROR
  }
}

TEST(Limits, Http2Timeouts) {
  {
    SCOPED_TRACE("an idle connection gets GOAWAY with NO_ERROR");
    ServerOptions options = small_limits();
    options.idle_timeout = 200ms;
    Server server(options);
    Connection connection(server.port());
    ASSERT_TRUE(connection.write(
        h2_start(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, ping_header_block(server.port())))));
    const auto got = read_frames(connection, [](const std::vector<Frame>&) { return false; });
    EXPECT_TRUE(has_frame(got, H2_HEADERS, 1));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, H2_GOAWAY);
    EXPECT_EQ(got.back().code, 0u);
    EXPECT_TRUE(connection.closed_by_server());
  }
  {
    SCOPED_TRACE("a stream whose body stops is reset, and the connection goes on");
    ServerOptions options = small_limits();
    options.request_timeout = 200ms;
    Server server(options);
    Connection connection(server.port());
    ASSERT_TRUE(connection.write(h2_start(h2_frame(H2_HEADERS, H2_END_HEADERS, 1, start_header_block(server.port())) +
                                          h2_frame(H2_DATA, 0, 1, "{\"pa"))));
    const auto got = read_frames(connection, [](const std::vector<Frame>& f) { return has_frame(f, H2_RST_STREAM, 1); });
    const Frame* reset = find_frame(got, H2_RST_STREAM, 1);
    ASSERT_TRUE(reset) << "the stalled stream was not reset";
    EXPECT_EQ(reset->code, 0x8u);  // CANCEL
    ASSERT_TRUE(connection.write(
        h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 3, ping_header_block(server.port()))));
    const auto next = read_frames(connection, [](const std::vector<Frame>& f) { return has_frame(f, H2_HEADERS, 3); });
    EXPECT_TRUE(has_frame(next, H2_HEADERS, 3)) << "the connection did not go on";
  }
}

// nghttp2's flood defences, with the service's own options.
TEST(Limits, Http2Floods) {
  Server server;
  const std::string ping = ping_header_block(server.port());
  std::string continuations = h2_frame(H2_HEADERS, H2_END_STREAM, 1, ping.substr(0, 2));
  for (int i = 0; i < 100; ++i) continuations += h2_frame(H2_CONTINUATION, 0, 1, "");
  std::string resets;
  for (std::uint32_t id = 1; id < 2 * 1200; id += 2) {
    resets += h2_frame(H2_HEADERS, H2_END_HEADERS, id, ping);
    resets += h2_frame(H2_RST_STREAM, 0, id, std::string("\0\0\0\x8", 4));
  }
  // Frames that carry no request payload, far more than the allowance.
  const auto repeated = [](const std::string& frame, int times) {
    std::string frames;
    for (int i = 0; i < times; ++i) frames += frame;
    return frames;
  };
  constexpr int FLOOD = 3 * HTTP2_FLOOD_ALLOWANCE;
  const std::string open_stream = h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping);
  const struct {
    const char* name;
    std::string frames;
    std::uint32_t error;  // what the connection is ended with
  } rows[] = {
      {"WINDOW_UPDATE +1 without end", repeated(h2_frame(H2_WINDOW_UPDATE, 0, 0, std::string("\0\0\0\1", 4)), FLOOD),
       0xbu},
      {"PING without end", repeated(h2_frame(H2_PING, 0, 0, "12345678"), FLOOD), 0xbu},
      {"SETTINGS without end", repeated(h2_frame(H2_SETTINGS, 0, 0, ""), FLOOD), 0xbu},
      {"frames of an unknown type", repeated(h2_frame(0x20, 0, 0, std::string(64, 'u')), FLOOD), 0xbu},
      {"empty DATA on an open stream", open_stream + repeated(h2_frame(H2_DATA, 0, 1, ""), FLOOD), 0xbu},
      {"DATA with padding only", open_stream + repeated(h2_frame(H2_DATA, H2_PADDED, 1, std::string("\x04pppp", 5)), FLOOD),
       0xbu},
      // nghttp2 gives up on the header block; the session ends it as a flood.
      {"CONTINUATION frames without end", continuations, 0xbu /* ENHANCE_YOUR_CALM */},
      // nghttp2's reset rate limit sends this GOAWAY itself.
      {"streams opened and reset at once", resets, 0x2u /* INTERNAL_ERROR */},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(server.port());
    connection.write(h2_start(row.frames));  // the server may close before reading it all
    const auto got = read_frames(connection, [](const std::vector<Frame>&) { return false; });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, H2_GOAWAY) << "no GOAWAY";
    EXPECT_EQ(got.back().code, row.error);
    expect_still_serving_on(server.port());
  }
  {
    SCOPED_TRACE("requests, each followed by a WINDOW_UPDATE and a PING, are no flood");
    Connection connection(server.port());
    ASSERT_TRUE(connection.write(h2_start()));
    // In batches within the streams served at once.
    constexpr std::uint32_t BATCH = 50;
    std::uint32_t id = 1;
    for (std::uint64_t sent = 0; sent < HTTP2_FLOOD_ALLOWANCE; sent += BATCH) {
      std::string frames;
      for (std::uint32_t i = 0; i < BATCH; ++i, id += 2) {
        frames += h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, id, ping);
        frames += h2_frame(H2_WINDOW_UPDATE, 0, 0, std::string("\0\0\0\x40", 4));
        frames += h2_frame(H2_PING, 0, 0, "12345678");
      }
      ASSERT_TRUE(connection.write(frames));
      const std::uint32_t last = id - 2;
      const auto got = read_frames(connection, [last](const std::vector<Frame>& f) { return ends_stream(f, last); });
      ASSERT_FALSE(has_frame(got, H2_GOAWAY, 0)) << "taken for a flood after " << sent << " requests";
      ASSERT_TRUE(ends_stream(got, last));
    }
  }
}

// ---- HTTP/2: a request is judged whole before it is answered.

// A literal header field without indexing, with a new name (lower case).
std::string literal_field(std::string_view name, std::string_view value) {
  std::string field(1, '\0');
  field += static_cast<char>(name.size());
  field += name;
  field += static_cast<char>(value.size());
  field += value;
  return field;
}

// content-length (static index 28), a literal without indexing.
std::string content_length_field(std::string_view value) {
  return std::string("\x0f\x0d", 2) + static_cast<char>(value.size()) + std::string(value);
}

TEST_F(Transport, Http2RequestIsJudgedWholeBeforeItIsAnswered) {
  const std::string ping = ping_header_block(port());
  const std::string start = start_header_block(port());
  const std::string body = R"({"path":"/no/such/program","arg":"x"})";
  const struct {
    const char* name;
    std::string first;  // then the client waits until the server has dealt with it
    std::string then;
    std::uint32_t error;            // what the stream or the connection must end with; NO_ERROR: answered
    std::uint32_t answered_stream;  // when answered
    std::string reply_body;
  } rows[] = {
      // What the server must judge after the head; a reply sent at once
      // closed the stream before these frames came.
      {"DATA after the client's RST_STREAM is a STREAM_CLOSED error", h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping),
       h2_frame(H2_RST_STREAM, 0, 1, std::string("\0\0\0\x8", 4)) + h2_frame(H2_DATA, 0, 1, "test"),
       H2_STREAM_CLOSED, 0, ""},
      {"DATA whose pad length is over its payload", h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping),
       h2_frame(H2_DATA, H2_PADDED | H2_END_STREAM, 1, "\x06test"), H2_PROTOCOL_ERROR, 0, ""},
      {"a second HEADERS without END_STREAM", h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping),
       h2_frame(H2_HEADERS, H2_END_HEADERS, 1, literal_field("x-test", "ok")), H2_PROTOCOL_ERROR, 0, ""},
      {"a content-length under the DATA",
       h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping + content_length_field("1")),
       h2_frame(H2_DATA, H2_END_STREAM, 1, "test"), H2_PROTOCOL_ERROR, 0, ""},
      {"a content-length over the DATA",
       h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping + content_length_field("10")),
       h2_frame(H2_DATA, H2_END_STREAM, 1, "test"), H2_PROTOCOL_ERROR, 0, ""},
      // What must keep working.
      {"a plain GET", h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, ping), "", H2_NO_ERROR, 1,
       std::string(DIGEST)},
      {"a body nobody wants, with trailers", h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping),
       h2_frame(H2_DATA, 0, 1, "ignored") + h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1,
                                                    literal_field("x-test", "ok")),
       H2_NO_ERROR, 1, std::string(DIGEST)},
      {"a POST whose body reaches its route",
       h2_frame(H2_HEADERS, H2_END_HEADERS, 1, start + content_length_field(std::to_string(body.size()))),
       h2_frame(H2_DATA, 0, 1, body.substr(0, 10)) + h2_frame(H2_DATA, H2_END_STREAM, 1, body.substr(10)),
       H2_NO_ERROR, 1, folder_refusal_text("/no/such/program", "")},
      {"a stream the client resets, then another one",
       h2_frame(H2_HEADERS, H2_END_HEADERS, 1, start) + h2_frame(H2_DATA, 0, 1, body.substr(0, 10)),
       h2_frame(H2_RST_STREAM, 0, 1, std::string("\0\0\0\x8", 4)) +
           h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 3, ping),
       H2_NO_ERROR, 3, std::string(DIGEST)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    ASSERT_TRUE(connection.write(h2_start(row.first)));
    const std::vector<Frame> before = sync(connection);
    const bool ended_first = row.then.empty();
    if (!ended_first) {
      EXPECT_FALSE(has_frame(before, H2_HEADERS, 1)) << "answered before the request ended";
      EXPECT_FALSE(has_frame(before, H2_RST_STREAM, 1)) << "reset before the request ended";
    }
    std::vector<Frame> after = before;
    if (!ended_first) {
      ASSERT_TRUE(connection.write(row.then));
      const auto more = read_frames(connection, [&](const std::vector<Frame>& f) {
        return row.error == H2_NO_ERROR ? ends_stream(f, row.answered_stream) : has_frame(f, H2_RST_STREAM, 1);
      });
      after.insert(after.end(), more.begin(), more.end());
    }
    const Frame* reset = find_frame(after, H2_RST_STREAM, 1);
    const Frame* goaway = find_frame(after, H2_GOAWAY, 0);
    if (row.error == H2_NO_ERROR) {
      EXPECT_TRUE(ends_stream(after, row.answered_stream)) << "no reply";
      EXPECT_EQ(data_on(after, row.answered_stream), row.reply_body);
      EXPECT_FALSE(goaway);
      EXPECT_TRUE(!reset || reset->code == H2_NO_ERROR);
    } else {
      EXPECT_FALSE(has_frame(after, H2_HEADERS, 1)) << "a malformed request was answered";
      ASSERT_TRUE(reset || goaway) << "no stream or connection error";
      EXPECT_EQ(reset ? reset->code : goaway->code, row.error);
    }
  }
  expect_still_serving();
}

// Frames on a stream that has closed: an error once the client had ended it
// (however long ago, within the bound the record of ended streams keeps), to
// be ignored when the server reset it first.
TEST_F(Transport, Http2FramesOnClosedStreams) {
  const std::string ping = ping_header_block(port());
  const std::string ping_request = h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, ping);
  std::string many_requests;  // streams 1, 3, ..., 199, each ended and answered
  for (std::uint32_t id = 1; id < 200; id += 2) {
    many_requests += h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, id, ping);
  }
  const struct {
    const char* name;
    std::string first;  // answered (or reset by the server) before `then` is sent
    std::string then;
    std::uint32_t goaway;  // NO_ERROR: none, and stream 3 (sent last in `then`) is answered
  } rows[] = {
      {"DATA after an answered request", ping_request, h2_frame(H2_DATA, H2_END_STREAM, 1, "late"),
       H2_STREAM_CLOSED},
      {"HEADERS after an answered request", ping_request,
       h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, literal_field("x-test", "late")), H2_STREAM_CLOSED},
      {"DATA after the client's RST_STREAM, the stream already gone",
       h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping) + h2_frame(H2_RST_STREAM, 0, 1, std::string("\0\0\0\x8", 4)),
       h2_frame(H2_DATA, 0, 1, "late"), H2_STREAM_CLOSED},
      {"DATA on the first of a hundred answered streams", many_requests, h2_frame(H2_DATA, 0, 1, "late"),
       H2_STREAM_CLOSED},
      {"DATA on a stream the server reset (413) is ignored",
       h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping + content_length_field("2000000")),
       h2_frame(H2_DATA, 0, 1, "ignored") + h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 3, ping),
       H2_NO_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(port());
    ASSERT_TRUE(connection.write(h2_start(row.first)));
    const std::vector<Frame> before = sync(connection);
    EXPECT_FALSE(find_frame(before, H2_GOAWAY, 0)) << "ended before the late frame";
    ASSERT_TRUE(connection.write(row.then));
    const auto after = read_frames(connection, [&](const std::vector<Frame>& f) {
      return row.goaway == H2_NO_ERROR ? ends_stream(f, 3) : has_frame(f, H2_GOAWAY, 0);
    });
    const Frame* goaway = find_frame(after, H2_GOAWAY, 0);
    if (row.goaway == H2_NO_ERROR) {
      EXPECT_FALSE(goaway);
      EXPECT_EQ(data_on(after, 3), std::string(DIGEST));
    } else {
      ASSERT_TRUE(goaway) << "the late frame was ignored";
      EXPECT_EQ(goaway->code, row.goaway);
    }
  }
  expect_still_serving();
}

// ---- HTTP/2: the service-wide budget of body bytes.

constexpr std::size_t KIB = 1024;

// A client that opens POST /start on stream 1 of a connection of its own and
// sends `body` as fast as the server's windows let it, counting the
// connection window the server grants beyond the first 65,535 bytes.
class BodySender {
 public:
  BodySender(std::uint16_t port, std::string body) : connection_(port), body_(std::move(body)) {
    // The server's stream window holds from the acknowledgement of its
    // SETTINGS on; it sends them first.
    connection_.write(h2_start(h2_frame(H2_SETTINGS, H2_ACK, 0, "") +
                               h2_frame(H2_HEADERS, H2_END_HEADERS, 1, start_header_block(port))));
  }

  // Sends while the windows allow, until the body is sent or the server
  // grants no more for what it was sent.
  void send() {
    for (;;) {
      while (connection_window_ > 0 && stream_window_ > 0 && sent_ < body_.size()) {
        const std::size_t n = std::min<std::size_t>(
            {16384, static_cast<std::size_t>(std::min(connection_window_, stream_window_)), body_.size() - sent_});
        const bool last = sent_ + n == body_.size();
        const std::string_view chunk = std::string_view(body_).substr(sent_, n);
        if (!connection_.write(h2_frame(H2_DATA, last ? H2_END_STREAM : 0, 1, chunk))) return;
        sent_ += n;
        connection_window_ -= static_cast<std::int64_t>(n);
        stream_window_ -= static_cast<std::int64_t>(n);
      }
      for (const Frame& f : sync(connection_)) take(f);
      if (sent_ == body_.size() || connection_window_ <= 0 || stream_window_ <= 0) return;
    }
  }

  // Waits until the server grants window on the connection; false if it
  // does not before the client's deadline.
  bool wait_for_window() {
    const std::uint64_t before = granted_;
    for (const Frame& f : read_frames(connection_, [](const std::vector<Frame>& f) {
           return f.back().type == H2_WINDOW_UPDATE && f.back().stream == 0;
         })) {
      take(f);
    }
    return granted_ > before;
  }

  // Reads until stream 1 ends; what the server sent on it.
  std::vector<Frame> read_reply() {
    auto got = read_frames(connection_, [](const std::vector<Frame>& f) { return ends_stream(f, 1); });
    seen_.insert(seen_.end(), got.begin(), got.end());
    return seen_;
  }

  std::uint64_t granted() const { return granted_; }
  std::size_t sent() const { return sent_; }
  Connection& connection() { return connection_; }

 private:
  void take(const Frame& f) {
    if (f.type == H2_WINDOW_UPDATE && f.stream == 0) {
      connection_window_ += f.code;
      granted_ += f.code;
    } else if (f.type == H2_WINDOW_UPDATE && f.stream == 1) {
      stream_window_ += f.code;
    } else {
      seen_.push_back(f);
    }
  }

  Connection connection_;
  std::string body_;
  std::size_t sent_ = 0;
  std::int64_t connection_window_ = 65535;
  std::int64_t stream_window_ = HTTP2_STREAM_WINDOW;
  std::uint64_t granted_ = 0;
  std::vector<Frame> seen_;
};

TEST(Limits, Http2ByteBudget) {
  ServerOptions options = small_limits();
  options.max_connections = 4;
  options.max_body = 256 * KIB;
  options.body_budget = 64 * KIB;
  Server server(options);
  const std::string head = R"({"path":"/no/such/program","arg":")";
  const auto start_body = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'a') + "\"}"; };

  // One after the other: the first takes the whole budget, the others find
  // it gone. None of these bodies can be sent whole.
  BodySender first(server.port(), start_body(200 * KIB));
  first.send();
  BodySender second(server.port(), start_body(100 * KIB));
  second.send();
  auto third = std::make_unique<BodySender>(server.port(), start_body(200 * KIB));
  third->send();
  {
    SCOPED_TRACE("what the connections are granted beyond their first windows is bounded by the budget, together");
    EXPECT_GT(first.granted(), 0u);
    EXPECT_LE(first.granted() + second.granted() + third->granted(), options.body_budget);
    EXPECT_EQ(second.granted(), 0u);
    EXPECT_EQ(third->granted(), 0u);
    EXPECT_LT(first.sent(), 200 * KIB);
    EXPECT_LT(second.sent(), 100 * KIB);
  }
  {
    SCOPED_TRACE("with the budget gone, a normal start is answered, and a body nobody wants gets its window at once");
    const auto result = H2Client(server.port()).exchange(
        {H2Request{"POST", "/start", R"({"path":"/no/such/program","arg":"x"})", std::string("application/json")},
         H2Request{"POST", "/ping", std::string(200 * KIB, 'x')}});
    ASSERT_TRUE(result.responses[0]);
    EXPECT_EQ(result.responses[0]->body, folder_refusal_text("/no/such/program", ""));
    ASSERT_TRUE(result.responses[1]);
    EXPECT_EQ(result.responses[1]->status, 405u);
  }
  {
    SCOPED_TRACE("budget given back lets a waiting stream go on, and its whole body reaches the route");
    third.reset();  // waits too, but holds none of the budget
    ASSERT_TRUE(first.connection().write(h2_frame(H2_RST_STREAM, 0, 1, std::string("\0\0\0\x8", 4))));
    ASSERT_TRUE(second.wait_for_window()) << "the waiting stream was not granted window";
    second.send();
    EXPECT_EQ(second.sent(), 100 * KIB);
    const auto reply = second.read_reply();
    EXPECT_EQ(data_on(reply, 1), folder_refusal_text("/no/such/program", ""));
  }
}

// ---- HTTP/2 at the connection cap.

TEST(Limits, ConnectionCapOverHttp2) {
  {
    SCOPED_TRACE("with none idle, the oldest HTTP/2 connection whose streams all still receive makes room");
    Server server(small_limits());
    const std::string body = R"({"path":"/no/such/program","arg":"x"})";
    std::vector<std::unique_ptr<Connection>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::make_unique<Connection>(server.port()));
      // Two streams receiving: a body in progress, and a head whose request
      // has not ended.
      ASSERT_TRUE(senders.back()->write(
          h2_start(h2_frame(H2_HEADERS, H2_END_HEADERS, 1, start_header_block(server.port())) +
                   h2_frame(H2_DATA, 0, 1, body.substr(0, 5)) +
                   h2_frame(H2_HEADERS, H2_END_HEADERS, 3, ping_header_block(server.port())))));
      sync(*senders.back());
      std::this_thread::sleep_for(20ms);  // distinct times
    }
    Connection newcomer(server.port());
    const auto reply = ping_over(newcomer, server.port());
    ASSERT_TRUE(reply) << "the new client was not served";
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(senders[0]->closed_by_server()) << "the oldest receiving connection stayed";
    ASSERT_TRUE(senders[1]->write(h2_frame(H2_DATA, H2_END_STREAM, 1, body.substr(5))));
    const auto answer = read_frames(*senders[1], [](const std::vector<Frame>& f) { return ends_stream(f, 1); });
    EXPECT_EQ(data_on(answer, 1), folder_refusal_text("/no/such/program", ""));
  }
  {
    SCOPED_TRACE("an HTTP/2 connection whose route work runs is busy: with all so, the new one is closed unread");
    ServerOptions options = small_limits();
    options.max_connections = 2;  // one route work per worker
    test_clients::GatedPrograms programs;
    Server server(options, &programs);
    const ReleaseOnExit release{programs};
    const std::string stop = std::string("\x83\x86\x04\x05/stop\x01\x09") + "127.0.0.1";
    std::vector<std::unique_ptr<Connection>> busy;
    for (int i = 0; i < 2; ++i) {
      busy.push_back(std::make_unique<Connection>(server.port()));
      // Its route work runs while another stream still receives.
      ASSERT_TRUE(busy.back()->write(
          h2_start(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, stop) +
                   h2_frame(H2_HEADERS, H2_END_HEADERS, 3, start_header_block(server.port())))));
    }
    ASSERT_TRUE(programs.wait_for_entered(2));
    Connection refused(server.port());
    refused.write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.closed_by_server()) << "the new connection was served";
    programs.release();
    for (auto& connection : busy) {
      const auto answer = read_frames(*connection, [](const std::vector<Frame>& f) { return ends_stream(f, 1); });
      EXPECT_TRUE(ends_stream(answer, 1)) << "the busy connection was not answered";
    }
  }
}

// ---- HTTP/2: an exception in route work.

TEST(Limits, Http2ExceptionsEndOnlyTheirStreamOrConnection) {
  ServerOptions options = small_limits();
  options.max_route_work = 1;
  test_clients::ThrowingPrograms programs;
  Server server(options, &programs);
  const std::string stop = std::string("\x83\x86\x04\x05/stop\x01\x09") + "127.0.0.1";
  Connection connection(server.port());
  ASSERT_TRUE(connection.write(h2_start()));
  // One after the other, with room for one route work: each finds the
  // permit of the one before given back.
  for (const std::uint32_t id : {1u, 3u}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(connection.write(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, id, stop)));
    const auto got =
        read_frames(connection, [&](const std::vector<Frame>& f) { return has_frame(f, H2_RST_STREAM, id); });
    const Frame* reset = find_frame(got, H2_RST_STREAM, id);
    ASSERT_TRUE(reset) << "the stream was not reset";
    EXPECT_EQ(reset->code, H2_INTERNAL_ERROR);
    EXPECT_FALSE(has_frame(got, H2_GOAWAY, 0));
  }
  const std::string ping = ping_header_block(server.port());
  ASSERT_TRUE(connection.write(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 5, ping)));
  const auto next = read_frames(connection, [](const std::vector<Frame>& f) { return ends_stream(f, 5); });
  EXPECT_EQ(data_on(next, 5), DIGEST) << "the connection did not go on";
  {
    SCOPED_TRACE("the log is read when its route is chosen or in route work: either way only HTTP/2 sees it");
    Connection logs(server.port());
    const std::string block = std::string("\x82\x86\x04\x05/logs\x01\x09") + "127.0.0.1";
    ASSERT_TRUE(logs.write(h2_start(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, block))));
    const auto got = read_frames(logs, [](const std::vector<Frame>& f) { return has_frame(f, H2_RST_STREAM, 1); });
    const Frame* reset = find_frame(got, H2_RST_STREAM, 1);
    const Frame* goaway = find_frame(got, H2_GOAWAY, 0);
    ASSERT_TRUE(reset || goaway) << "neither the stream nor the connection was ended";
    EXPECT_EQ(reset ? reset->code : goaway->code, H2_INTERNAL_ERROR);
  }
  expect_still_serving_on(server.port());
}

}  // namespace
}  // namespace orvani::hub
