// Pure pieces of the server: the accept loop's decision, the HTTP/2 preface
// detection, the Date format and the listener's fatal message; and the end of
// the accept loop's wait when the runtime is stopped.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <new>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include "platform/fatal.h"
#include "platform/socket.h"
#include "hub/http/server/first_bytes.h"
#include "hub/http/connection/http_date.h"
#include "hub/http/server/runtime.h"
#include "hub/http/server/server.h"
#include "hub/http/testing/test_clients.h"
#include "hub/http/testing/test_server.h"

namespace orvani::hub {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(AcceptDecision, EveryOutcome) {
  const error_code none;
  const struct {
    error_code accept_error;
    error_code local_address_error;
    AcceptAction expected;
  } rows[] = {
      {none, none, AcceptAction::Serve},
      {none, asio::error::not_connected, AcceptAction::DropConnection},
      {none, asio::error::bad_descriptor, AcceptAction::DropConnection},
      {asio::error::would_block, none, AcceptAction::WaitReady},
      {asio::error::try_again, none, AcceptAction::WaitReady},
      {asio::error::connection_refused, none, AcceptAction::RetryNow},
      {asio::error::connection_reset, none, AcceptAction::RetryNow},
      {asio::error::connection_aborted, none, AcceptAction::RetryNow},
      {asio::error::no_descriptors, none, AcceptAction::PauseOneSecond},
      {asio::error::no_buffer_space, none, AcceptAction::PauseOneSecond},
      {asio::error::no_memory, none, AcceptAction::PauseOneSecond},
      {asio::error::network_down, none, AcceptAction::PauseOneSecond},
      {asio::error::operation_aborted, none, AcceptAction::PauseOneSecond},
      // A failed accept is judged on its own error, whatever came after.
      {asio::error::connection_reset, asio::error::not_connected, AcceptAction::RetryNow},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decide_accept(row.accept_error, row.local_address_error), row.expected)
        << row.accept_error.message() << " / " << row.local_address_error.message();
  }
}

TEST(PrefaceMatch, DecidesOnTheFirstDifferingByte) {
  const std::string preface(HTTP2_PREFACE);
  const struct {
    std::string received;
    PrefaceMatch expected;
  } rows[] = {
      {"", PrefaceMatch::NeedMore},
      {"P", PrefaceMatch::NeedMore},
      {"PRI * HTTP/2.0\r\n", PrefaceMatch::NeedMore},
      {preface.substr(0, 23), PrefaceMatch::NeedMore},
      {preface, PrefaceMatch::Http2},
      {preface + "\x00\x00\x00\x04", PrefaceMatch::Http2},
      {"G", PrefaceMatch::Http1},
      {"GET / HTTP/1.1\r\n", PrefaceMatch::Http1},
      {"POST", PrefaceMatch::Http1},  // shares the first letter, differs at the second
      {"PRI * HTTP/1.1\r\n", PrefaceMatch::Http1},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r", PrefaceMatch::Http1},
      {"pri", PrefaceMatch::Http1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(match_preface(row.received), row.expected) << '"' << row.received << '"';
  }
}

TEST(HttpDate, FormatsImfFixdate) {
  const struct {
    std::int64_t seconds;
    const char* expected;
  } rows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& row : rows) {
    char out[HTTP_DATE_LENGTH];
    EXPECT_EQ(format_http_date(row.seconds, out), row.expected);
  }
  EXPECT_EQ(current_http_date().size(), HTTP_DATE_LENGTH);
  EXPECT_EQ(current_http_date().substr(25), " GMT");
}

TEST(Listener, FailureTextNamesTheEndpointAndTheSystemError) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 47890);
#ifdef _WIN32
  const std::uint32_t in_use = 10048;  // WSAEADDRINUSE
#else
  const std::uint32_t in_use = 98;  // EADDRINUSE
#endif
  const std::string text = listener_failure_text(endpoint, in_use);
  const std::string prefix = "error binding to 127.0.0.1:47890: error creating server listener: ";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_NE(text.find(" (os error " + std::to_string(in_use) + ")"), std::string::npos) << text;
}

TEST(Listener, SecondListenerOnTheSamePortIsRefused) {
  auto first = open_listening_socket(0x7f000001, 0);
  ASSERT_TRUE(std::holds_alternative<NativeSocket>(first));
  asio::io_context io;
  asio::ip::tcp::acceptor owner(io);
  owner.assign(asio::ip::tcp::v4(), std::get<NativeSocket>(first));
  const std::uint16_t port = owner.local_endpoint().port();
  ASSERT_NE(port, 0);

  auto second = open_listening_socket(0x7f000001, port);
  ASSERT_NE(error_of(second), nullptr);
#ifdef _WIN32
  EXPECT_EQ(std::get<OsError>(second).code, 10048u);
  // Nor may a socket that asks to share the address (SO_REUSEADDR would let
  // it take a port in use): the listener holds it exclusively.
  const SOCKET sharing = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(sharing, INVALID_SOCKET);
  const BOOL reuse = TRUE;
  ASSERT_EQ(setsockopt(sharing, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7f000001);
  address.sin_port = htons(port);
  EXPECT_EQ(bind(sharing, reinterpret_cast<const sockaddr*>(&address), sizeof address), SOCKET_ERROR);
  closesocket(sharing);
#else
  EXPECT_EQ(std::get<OsError>(second).code, 98u);
#endif
}

// The accept loop waits with no time bound while nothing is connected and no
// deadline is due: stopping the runtime must still end that wait, whatever
// the loop was doing before.
TEST(RuntimeStop, EndsTheAcceptLoopsWait) {
  enum class Before { Nothing, StopFirst, OneRequest, IdleConnection };
  const struct {
    const char* name;
    Before before;
  } rows[] = {
      {"stopped before run: the loop ends at once", Before::StopFirst},
      {"nothing ever connected", Before::Nothing},
      {"a request was served and its connection closed", Before::OneRequest},
      {"an idle keep-alive connection is open", Before::IdleConnection},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Leaked, with the thread detached, if run() never returns: the test then
    // fails instead of hanging.
    auto runtime = std::make_unique<HubRuntime>(1);
    auto supervisor = std::make_unique<Supervisor>();
    auto listener = std::make_unique<asio::ip::tcp::acceptor>(
        open_listener(runtime->service_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0}));
    const std::uint16_t port = listener->local_endpoint().port();
    auto routes = std::make_unique<Routes>(*supervisor, test_clients::TEST_DIGEST, port);
    if (row.before == Before::StopFirst) runtime->stop();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    // No deadline that could end the wait in the test's time either.
    ServerOptions options;
    options.idle_timeout = std::chrono::hours(1);
    options.request_timeout = std::chrono::hours(1);
    std::thread service([runtime = runtime.get(), listener = listener.get(), routes = routes.get(), ended, options] {
      runtime->run(accept_connections(*listener, *routes, runtime->workers(), options));
      ended->set_value();
    });
    std::optional<test_clients::Connection> idle;
    if (row.before == Before::OneRequest || row.before == Before::IdleConnection) {
      idle.emplace(port);
      ASSERT_TRUE(idle->write(test_clients::http1_request(port, "GET", "/ping")));
      const auto response = idle->read_response();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, 200u);
      if (row.before == Before::OneRequest) idle.reset();
    }
    // Time for the loop to reach its wait; a loop that has not yet is
    // stopped all the same, so this only makes the row test what it says.
    if (row.before == Before::Nothing) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (row.before != Before::StopFirst) runtime->stop();
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not return after stop()";
      service.detach();
      (void)runtime.release();
      (void)supervisor.release();
      (void)listener.release();
      (void)routes.release();
      continue;
    }
    service.join();
  }
}

void echo_report(void*, const FatalReport& failure) noexcept {
  std::fprintf(stderr, "[reported os_error=%u]\n", static_cast<unsigned>(failure.os_error));
  std::fflush(stderr);
}

// An exception that escapes a worker's handler ends the service as a fatal
// error that is reported, not by an abort nobody hears of.
TEST(RuntimeDeathTest, AnExceptionOutOfAWorkersHandlerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_fatal_reporter({echo_report, nullptr});
        terminate_through_fatal();
        HubRuntime runtime(1);
        asio::post(runtime.workers(), [] { throw std::bad_alloc(); });
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      testing::ExitedWithCode(FATAL_EXIT_CODE), "\\[reported os_error=" + std::to_string(OUT_OF_MEMORY_ERROR) + "\\]");
}

}  // namespace
}  // namespace orvani::hub
