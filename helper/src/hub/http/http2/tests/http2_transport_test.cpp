// h2c over real sockets: the settings, connection errors, bodies and resets,
// requests judged whole before they are answered, and frames on streams the
// client has closed.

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

TEST_F(Transport, Http2Settings) {
  const auto result = H2Client(port()).exchange({H2Request{"GET", "/ping"}});
  EXPECT_EQ(result.initial_window, 0x100000u);
  EXPECT_EQ(result.max_frame_size, 16384u);
  EXPECT_EQ(result.max_header_list_size, 64u * 1024);
  // Never raised: body bytes beyond it are granted against the body budget.
  EXPECT_EQ(result.connection_window, 65535);
  EXPECT_FALSE(result.goaway);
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

// ---- HTTP/2: a request is judged whole before it is answered.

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

}  // namespace
}  // namespace orvani::hub
