#pragma once
// What the transport tests share: the fixture of one server for a suite, the
// limits of the servers that tests run of their own, and pieces of HTTP/2
// requests written by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/http/connection/server_options.h"
#include "hub/http/server/first_bytes.h"
#include "hub/http/testing/test_clients.h"
#include "hub/http/testing/test_server.h"

namespace orvani::hub::test_clients {

using namespace std::chrono_literals;
using namespace h2;

inline constexpr std::string_view DIGEST = test_clients::TEST_DIGEST;
inline constexpr const char* TEXT_UTF8_TYPE = "text/plain; charset=utf-8";
inline constexpr const char* NOT_ALLOWED = "HTTP method not allowed";

inline void expect_still_serving_on(std::uint16_t port) {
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

  inline static Server* server_ = nullptr;
};



// Lets gated route work go when a test ends, before its server is destroyed.
struct ReleaseOnExit {
  test_clients::GatedPrograms& programs;
  ~ReleaseOnExit() { programs.release(); }
};

inline ServerOptions small_limits() {
  ServerOptions options;
  options.max_connections = 3;
  options.idle_timeout = 10s;
  options.request_timeout = 10s;
  options.max_body = 1024;
  options.max_streams = 3;
  return options;
}

// The DATA the server sent on `stream`, concatenated.
inline std::string data_on(const std::vector<Frame>& frames, std::uint32_t stream) {
  std::string data;
  for (const Frame& f : frames) {
    if (f.type == H2_DATA && f.stream == stream) data += f.payload;
  }
  return data;
}

inline bool ends_stream(const std::vector<Frame>& frames, std::uint32_t stream) {
  return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) {
    return (f.type == H2_DATA || f.type == H2_HEADERS) && f.stream == stream && (f.flags & H2_END_STREAM) != 0;
  });
}

inline std::string h2_start(std::string_view extra = {}) {
  return std::string(HTTP2_PREFACE) + h2_frame(H2_SETTINGS, 0, 0, "") + std::string(extra);
}

// POST /start as an HPACK block (literal :path and content-type), plus any
// literal fields in `extra` (already encoded).
inline std::string start_header_block(std::uint16_t port, std::string_view extra = {}) {
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  std::string block = "\x83\x86\x04\x06/start";
  block += '\x01';
  block += static_cast<char>(authority.size());
  block += authority;
  block += extra;
  return block;
}

inline std::optional<Response> ping_over(Connection& connection, std::uint16_t port) {
  if (!connection.write(test_clients::http1_request(port, "GET", "/ping"))) return std::nullopt;
  return connection.read_response();
}

// An HPACK integer with an `prefix`-bit prefix, the prefix's other bits `first`.
inline std::string hpack_integer(std::size_t value, int prefix, std::uint8_t first) {
  const std::size_t limit = (std::size_t{1} << prefix) - 1;
  std::string out;
  if (value < limit) {
    out += static_cast<char>(first | value);
    return out;
  }
  out += static_cast<char>(first | limit);
  value -= limit;
  for (; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  out += static_cast<char>(value);
  return out;
}

// A literal header field without indexing, with a new name (lower case).
inline std::string literal_field(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_integer(name.size(), 7, 0) + std::string(name) +
         hpack_integer(value.size(), 7, 0) + std::string(value);
}

// content-length (static index 28), a literal without indexing.
inline std::string content_length_field(std::string_view value) {
  return std::string("\x0f\x0d", 2) + static_cast<char>(value.size()) + std::string(value);
}


}  // namespace orvani::hub::test_clients
