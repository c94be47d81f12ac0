// The server over real sockets on an ephemeral 127.0.0.1 port: the same
// requests over HTTP/1.1 and HTTP/2 (prior knowledge) get the same replies,
// broken clients do not stop the server from serving the next one, and the
// limits both protocols share hold.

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

// ---- Limits: each row runs its own server with small values.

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
    options.max_connections = 2;  // both run their route work at once: there are two route work threads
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
  programs.logs = std::make_shared<const std::string>("line\n");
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
                                         test_clients::request_header_block("POST", "/stop", "127.0.0.1")))));
  const auto frames = read_frames(h2, [](const std::vector<Frame>& f) { return has_frame(f, H2_RST_STREAM, 1); });
  const Frame* refused = find_frame(frames, H2_RST_STREAM, 1);
  ASSERT_TRUE(refused) << "the stream over the bound was not refused";
  EXPECT_EQ(refused->code, 0x7u);  // REFUSED_STREAM

  // GET /logs is no route work: it reads a shared copy of the log, without
  // waiting, and is answered while the bound is reached.
  ASSERT_TRUE(over.write(test_clients::http1_request(server.port(), "GET", "/logs")));
  const auto logs = over.read_response();
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 200u);
  EXPECT_EQ(logs->body, "line\n");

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

// Route work that blocks (a start or a stop waiting for the system) holds up
// no other connection: each worker serves connections of its own, and the
// work runs elsewhere. Over either protocol, while the work waits, pings on
// more connections than there are workers are all answered.
TEST(Limits, BlockedRouteWorkHoldsUpNoOtherConnection) {
  enum class Over { Http1, Http2 };
  for (const Over over : {Over::Http1, Over::Http2}) {
    SCOPED_TRACE(over == Over::Http1 ? "HTTP/1.1" : "h2c");
    test_clients::GatedPrograms programs;
    Server server(ServerOptions{}, &programs);  // two workers
    const ReleaseOnExit release{programs};
    Connection working(server.port());
    if (over == Over::Http1) {
      ASSERT_TRUE(working.write(test_clients::http1_request(server.port(), "POST", "/stop")));
    } else {
      ASSERT_TRUE(working.write(h2_start(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1,
                                                  test_clients::request_header_block("POST", "/stop", "127.0.0.1")))));
    }
    ASSERT_TRUE(programs.wait_for_entered(1));
    for (int i = 0; i < 4; ++i) {
      Connection other(server.port());
      const auto reply = ping_over(other, server.port());
      ASSERT_TRUE(reply) << "connection " << i << " was not served while the route work waited";
      EXPECT_EQ(reply->status, 200u);
    }
    programs.release();
  }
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

}  // namespace
}  // namespace orvani::hub
