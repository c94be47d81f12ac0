// The HTTP/2 session's lifetime over real sockets: sessions that nghttp2 ends
// in their first bytes, while other connections are served on other workers,
// and servers stopped with connections of every kind still open.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/http/server/first_bytes.h"
#include "hub/http/testing/test_clients.h"
#include "hub/http/testing/test_server.h"
#include "hub/http/testing/transport_fixture.h"

namespace orvani::hub {
namespace {

using namespace std::chrono_literals;
using test_clients::Connection;
using test_clients::h2_frame;
using test_clients::H2Client;
using test_clients::H2Request;
using test_clients::ping_header_block;
using test_clients::Server;
using namespace test_clients::h2;
using test_clients::literal_field;


std::string preface_and(std::string_view frames) { return std::string(HTTP2_PREFACE) + std::string(frames); }

std::string goaway_payload() { return std::string(8, '\0'); }

// Client bytes after which nghttp2 ends the session at once: the session ends
// in the handler that started it.
const std::string ENDINGS[] = {
    preface_and(h2_frame(H2_PING, 0, 0, "12345678")),                                         // not SETTINGS first
    preface_and(h2_frame(H2_SETTINGS, 0, 0, "") + h2_frame(H2_GOAWAY, 0, 0, goaway_payload())),  // the client's GOAWAY
    preface_and(h2_frame(H2_SETTINGS, 0, 0, "") + h2_frame(H2_DATA, 0, 0, "x")),              // DATA on stream 0
    preface_and(h2_frame(H2_SETTINGS, 0, 1, "")),                                             // SETTINGS on a stream
};

// Without a session that outlives the handler ending it, the handler unlocked
// the session's mutex after the session had been freed on another worker
// (ThreadSanitizer: heap-use-after-free; release builds crashed).
TEST(Http2SessionLifetime, SessionsEndedInTheirFirstBytesBesideLoad) {
  Server server({}, nullptr, 4);
  std::atomic<bool> loading{true};
  std::atomic<int> load_failures{0};
  std::atomic<int> served{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (loading) {
        // Many streams per connection: each connection the client closes
        // holds a local port for a minute (TIME_WAIT).
        const auto result = H2Client(server.port()).exchange(std::vector<H2Request>(64, H2Request{"GET", "/ping"}));
        for (const auto& reply : result.responses) {
          if (reply && reply->status == 200) {
            ++served;
          } else {
            ++load_failures;
          }
        }
      }
    });
  }
  std::atomic<int> not_ended{0};
  std::vector<std::thread> enders;
  for (int i = 0; i < 4; ++i) {
    enders.emplace_back([&, i] {
      for (int n = 0; n < 2500; ++n) {
        Connection connection(server.port());
        const std::string& bytes = ENDINGS[(i + n) % std::size(ENDINGS)];
        if (!connection.write(bytes) || !connection.closed_by_server()) ++not_ended;
      }
    });
  }
  for (auto& t : enders) t.join();
  loading = false;
  for (auto& t : load) t.join();
  EXPECT_EQ(not_ended, 0) << "a session that nghttp2 ended was left open";
  EXPECT_EQ(load_failures, 0) << "ordinary requests failed beside them";
  EXPECT_GT(served, 0);
  const auto after = H2Client(server.port()).exchange({H2Request{"GET", "/ping"}});
  ASSERT_TRUE(after.responses.at(0));
  EXPECT_EQ(after.responses.at(0)->status, 200u);
}

// One open connection of each kind the server can hold when it stops.
struct OpenConnection {
  const char* what;
  std::string (*bytes)(std::uint16_t port);
  bool answered;  // the server writes something back before it stops (a reply, its SETTINGS)
};

const OpenConnection OPEN_CONNECTIONS[] = {
    {"connected, no byte sent", [](std::uint16_t) { return std::string(); }, false},
    {"part of the HTTP/2 preface", [](std::uint16_t) { return std::string(HTTP2_PREFACE.substr(0, 10)); }, false},
    {"HTTP/1, idle after a request",
     [](std::uint16_t port) { return test_clients::http1_request(port, "GET", "/ping"); }, true},
    {"HTTP/1, part of a head", [](std::uint16_t) { return std::string("GET /ping HTTP/1.1\r\nHost: 127"); }, false},
    {"HTTP/1, part of a body",
     [](std::uint16_t port) {
       return "POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pa";
     },
     false},
    {"HTTP/2, idle after a request",
     [](std::uint16_t port) {
       return preface_and(h2_frame(H2_SETTINGS, 0, 0, "") +
                          h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, ping_header_block(port)));
     },
     true},
    {"HTTP/2, a stream still receiving",
     [](std::uint16_t port) {
       return preface_and(h2_frame(H2_SETTINGS, 0, 0, "") + h2_frame(H2_HEADERS, H2_END_HEADERS, 1, ping_header_block(port)));
     },
     true},
};

// A session kept alive by a handler stored in itself was never freed when the
// runtime stopped with it open: its socket stayed open (and LeakSanitizer
// reported the session, its nghttp2 heap and the accept loop's frame).
TEST(Http2SessionLifetime, StoppedServerClosesEveryOpenConnection) {
  for (int round = 0; round < 3; ++round) {
    auto server = std::make_unique<Server>();
    std::vector<std::unique_ptr<Connection>> open;
    for (const OpenConnection& row : OPEN_CONNECTIONS) {
      for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<Connection>(server->port()));
        ASSERT_TRUE(open.back()->connected()) << row.what;
        const std::string bytes = row.bytes(server->port());
        if (!bytes.empty()) {
          ASSERT_TRUE(open.back()->write(bytes)) << row.what;
        }
        if (row.answered) {
          ASSERT_FALSE(open.back()->read_some().empty()) << row.what;
        }
      }
    }
    // The rows the server does not answer were most likely read by now; a
    // row read later is still a connection open at the stop.
    std::this_thread::sleep_for(50ms);
    const auto ping = H2Client(server->port()).exchange({H2Request{"GET", "/ping"}});
    ASSERT_TRUE(ping.responses.at(0));
    server.reset();
    std::size_t i = 0;
    for (const OpenConnection& row : OPEN_CONNECTIONS) {
      for (int k = 0; k < 2; ++k, ++i) {
        EXPECT_TRUE(open[i]->closed_by_server()) << row.what << ": still open after the server stopped";
      }
    }
  }
}


// ---- Heads: bounded per stream like an HTTP/1 head, and service-wide.

// `block` as HEADERS and as many CONTINUATION frames as the frame size asks.
std::string header_frames(std::uint32_t stream, std::string_view block, bool end_stream) {
  constexpr std::size_t FRAME = 16384;
  std::string frames;
  for (std::size_t at = 0; at == 0 || at < block.size(); at += FRAME) {
    const std::string_view part = block.substr(at, FRAME);
    const bool last = at + FRAME >= block.size();
    const std::uint8_t type = at == 0 ? H2_HEADERS : H2_CONTINUATION;
    const std::uint8_t flags = static_cast<std::uint8_t>((last ? H2_END_HEADERS : 0) |
                                                         (at == 0 && end_stream ? H2_END_STREAM : 0));
    frames += h2_frame(type, flags, stream, part);
  }
  return frames;
}

// GET /ping with fields of `field_size` bytes of value each, `fields` of them.
std::string big_ping_block(std::uint16_t port, int fields, std::size_t field_size) {
  std::string block = ping_header_block(port);
  for (int i = 0; i < fields; ++i) block += literal_field("x-big-" + std::to_string(i), std::string(field_size, 'a'));
  return block;
}

struct HeadRow {
  const char* what;
  int fields;
  std::size_t field_size;
  bool end_stream;
  unsigned status;  // 0: the stream is refused (RST_STREAM REFUSED_STREAM)
  std::size_t head_budget;
};

const HeadRow HEAD_ROWS[] = {
    {"a head just within 64 KiB is served", 3, 20 * 1024, true, 200, 4 << 20},
    {"a head over 64 KiB gets 431", 4, 20 * 1024, true, 431, 4 << 20},
    {"also when its request has not ended", 4, 20 * 1024, false, 431, 4 << 20},
    {"fields no larger than nghttp2 decodes whole, many of them", 70, 1000, true, 431, 4 << 20},
    {"a head that does not fit into the service's head budget is refused", 3, 20 * 1024, true, 0, 32 * 1024},
};

TEST(Http2Heads, BoundedPerStreamAndServiceWide) {
  for (const HeadRow& row : HEAD_ROWS) {
    SCOPED_TRACE(row.what);
    ServerOptions options;
    options.head_budget = row.head_budget;
    Server server(options);
    Connection client(server.port());
    ASSERT_TRUE(client.write(preface_and(h2_frame(H2_SETTINGS, 0, 0, "") +
                                         header_frames(1, big_ping_block(server.port(), row.fields, row.field_size),
                                                       row.end_stream))));
    const auto frames = read_frames(client, [](const std::vector<Frame>& f) {
      return has_frame(f, H2_RST_STREAM, 1) || (has_frame(f, H2_HEADERS, 1) && f.back().stream == 1 &&
                                                (f.back().flags & H2_END_STREAM) != 0);
    });
    EXPECT_FALSE(has_frame(frames, H2_GOAWAY, 0)) << "the connection was ended";
    if (row.status == 0) {
      const Frame* reset = find_frame(frames, H2_RST_STREAM, 1);
      ASSERT_NE(reset, nullptr);
      EXPECT_EQ(reset->code, 0x7u);  // REFUSED_STREAM
      EXPECT_FALSE(has_frame(frames, H2_HEADERS, 1));
    } else {
      const Frame* reply = find_frame(frames, H2_HEADERS, 1);
      ASSERT_NE(reply, nullptr) << "no reply";
      // :status from the static table (200: 0x88) or as a literal (431).
      const bool is_200 = !reply->payload.empty() && static_cast<unsigned char>(reply->payload[0]) == 0x88;
      EXPECT_EQ(is_200 ? 200u : 431u, row.status);
    }
    // The connection goes on, and the budget was given back: the next
    // request is served.
    ASSERT_TRUE(client.write(h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 3, ping_header_block(server.port()))));
    const auto next = read_frames(client, [](const std::vector<Frame>& f) { return has_frame(f, H2_DATA, 3); });
    EXPECT_TRUE(has_frame(next, H2_DATA, 3)) << "the next request was not served";
  }
}

// A ping whose head (with 32 bytes per field) is about `fields` KiB, on
// stream 1 of a new connection: true when it was answered, false when it
// was refused.
bool served_head(std::uint16_t port, int fields) {
  Connection client(port);
  if (!client.write(preface_and(h2_frame(H2_SETTINGS, 0, 0, "") +
                                header_frames(1, big_ping_block(port, fields, 1024 - 32 - 8), true)))) {
    return false;
  }
  const auto frames = read_frames(client, [](const std::vector<Frame>& f) {
    return has_frame(f, H2_RST_STREAM, 1) || has_frame(f, H2_DATA, 1);
  });
  return has_frame(frames, H2_DATA, 1);
}

// Sessions keep what their ended streams' heads held, up to
// HTTP2_HEAD_RESERVE, for their next heads; an ended session gives it all
// back, whoever ended it. Were it kept, the budget would be gone after a few
// connections and every later head refused.
TEST(Http2Heads, EndedSessionsGiveTheirKeptHeadBytesBack) {
  ServerOptions options;
  options.head_budget = 4 * HTTP2_HEAD_RESERVE;
  Server server(options);
  for (int i = 0; i < 12; ++i) served_head(server.port(), 1);  // each keeps 1 KiB until it ends
  // The sessions end soon after their clients closed (as do those of the
  // tries here that were refused); a head of over 3 KiB fits once none is
  // left.
  bool served = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!served && std::chrono::steady_clock::now() < until) {
    served = served_head(server.port(), 3);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served) << "the head budget is still held by ended sessions";
}

}  // namespace
}  // namespace orvani::hub
