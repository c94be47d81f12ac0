// Clients that ask for a large reply and then stop reading it: the server
// closes them once their reply makes no progress for the request timeout, and
// they never hold more sockets than the connection cap, also once their
// streams are reset (HTTP/2) and they would be idle.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/http/server/first_bytes.h"
#include "hub/http/testing/tcp_states.h"
#include "hub/http/testing/test_clients.h"
#include "hub/http/testing/test_server.h"

namespace orvani::hub {
namespace {

using namespace std::chrono_literals;
using test_clients::Connection;
using test_clients::established_at;
using test_clients::h2_frame;
using test_clients::Server;
using namespace test_clients::h2;


// Far more than the two ends' socket buffers hold.
constexpr std::size_t LOG_SIZE = 48 * 1024 * 1024;

std::string word(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// GET /logs on streams 1 and 3, with windows so large that only the socket
// holds the replies back.
std::string h2_logs_requests(std::uint16_t port) {
  const std::string block = test_clients::request_header_block("GET", "/logs", "127.0.0.1:" + std::to_string(port));
  return std::string(HTTP2_PREFACE) + h2_frame(H2_SETTINGS, 0, 0, std::string("\x00\x04", 2) + word(0x7fffffff)) +
         h2_frame(H2_WINDOW_UPDATE, 0, 0, word(0x7fffffff - 65535)) +
         h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 1, block) +
         h2_frame(H2_HEADERS, H2_END_STREAM | H2_END_HEADERS, 3, block);
}

std::string h2_resets() {
  return h2_frame(H2_RST_STREAM, 0, 1, word(0x8)) + h2_frame(H2_RST_STREAM, 0, 3, word(0x8));
}

std::string http1_logs_request(std::uint16_t port) { return test_clients::http1_request(port, "GET", "/logs"); }

struct Protocol {
  const char* name;
  std::string (*request)(std::uint16_t port);
};

const Protocol PROTOCOLS[] = {
    {"HTTP/1.1", http1_logs_request},
    {"HTTP/2", h2_logs_requests},
};

// The server's ends of its connections with `clients` that are still open.
std::size_t held(std::uint16_t port, const std::vector<std::unique_ptr<Connection>>& clients) {
  std::vector<std::uint16_t> peers;
  for (const auto& client : clients) peers.push_back(client->local_port());
  return established_at(port, peers);
}

// Waits up to `limit` for the server to hold at most `most` of them.
bool holds_at_most(std::uint16_t port, const std::vector<std::unique_ptr<Connection>>& clients, std::size_t most,
                   std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (held(port, clients) > most) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class StalledReaders : public ::testing::Test {
 protected:
  void SetUp() override { programs_.logs = std::make_shared<const std::string>(LOG_SIZE, 'x'); }
  test_clients::GatedPrograms programs_;
};

TEST_F(StalledReaders, AreClosedOnceTheirReplyStopsForTheRequestTimeout) {
  for (const Protocol& protocol : PROTOCOLS) {
    SCOPED_TRACE(protocol.name);
    ServerOptions options;
    options.request_timeout = 1s;  // the idle timeout stays at a minute
    Server server(options, &programs_);
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Connection>(server.port()));
      ASSERT_TRUE(clients.back()->write(protocol.request(server.port())));
      // The reply has begun: the server took the request.
      ASSERT_FALSE(clients.back()->read_some().empty());
    }
    EXPECT_TRUE(holds_at_most(server.port(), clients, 0, 30s))
        << held(server.port(), clients) << " connections that read nothing stayed open";
  }
}

TEST_F(StalledReaders, NeverHoldMoreThanTheCap) {
  constexpr std::size_t CAP = 3;
  for (const Protocol& protocol : PROTOCOLS) {
    SCOPED_TRACE(protocol.name);
    const bool h2 = protocol.request == h2_logs_requests;
    ServerOptions options;
    options.max_connections = CAP;
    options.request_timeout = 60s;  // no deadline passes during the test
    Server server(options, &programs_);
    std::vector<std::unique_ptr<Connection>> clients;
    for (std::size_t i = 0; i < 2 * CAP; ++i) {
      clients.push_back(std::make_unique<Connection>(server.port()));
      Connection& client = *clients.back();
      ASSERT_TRUE(client.write(protocol.request(server.port())));
      // Served (the reply has begun) or closed unread at the cap.
      client.read_some();
      // HTTP/2: the client then resets its streams, while their replies
      // still wait for the socket: nothing of it is open any more but the
      // output already queued.
      if (h2) client.write(h2_resets());
      EXPECT_LE(held(server.port(), clients), CAP) << "after client " << i;
    }
    EXPECT_LE(held(server.port(), clients), CAP);
  }
}

}  // namespace
}  // namespace orvani::hub
