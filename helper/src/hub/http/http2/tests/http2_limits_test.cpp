// h2c's limits over real sockets, each row with a server of its own: streams
// and bodies, timeouts, floods, the body budget, the connection cap, and
// exceptions in route work.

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
      // Fewer frames than the allowance, but each costs its size as well.
      {"large frames of an unknown type", repeated(h2_frame(0x20, 0, 0, std::string(16384, 'u')), 200), 0xbu},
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

TEST(Limits, Http2BodyBudget) {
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
    options.max_connections = 2;  // both run their route work at once: there are two route work threads
    test_clients::GatedPrograms programs;
    Server server(options, &programs);
    const ReleaseOnExit release{programs};
    const std::string stop = test_clients::request_header_block("POST", "/stop", "127.0.0.1");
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
  const std::string stop = test_clients::request_header_block("POST", "/stop", "127.0.0.1");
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
