// The accept loop's wait: it reports a pending connection every time it is
// asked until the connection is taken (level-triggered, whatever an earlier
// wait reported), ends for a wake from any thread, and merges wakes.
#include "platform/listener_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "platform/socket.h"
#include "platform/socket_steps.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace orvani {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7f000001;  // 127.0.0.1
using Woken = ListenerWait::Woken;

#ifdef _WIN32
using AddressLength = int;
#else
using AddressLength = socklen_t;
#endif

// A listener on a free loopback port and its wait.
class ListenerWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_listening_socket(LOOPBACK, 0);
    ASSERT_EQ(error_of(opened), nullptr);
    listener.emplace(std::get<NativeSocket>(opened));
    AddressLength length = sizeof address;
    ASSERT_EQ(getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto waiting = ListenerWait::open(listener->get());
    ASSERT_EQ(error_of(waiting), nullptr);
    wait = std::get<std::shared_ptr<ListenerWait>>(std::move(waiting));
  }

  // A blocking client socket, connected: in the backlog until accepted.
  NativeSocket connect_client() const {
    auto created = create_stream_socket();
    EXPECT_EQ(error_of(created), nullptr);
    const NativeSocket client = std::get<NativeSocket>(created);
    EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return client;
  }

  std::optional<OwnedSocket> listener;
  sockaddr_in address{};
  std::shared_ptr<ListenerWait> wait;
};

Woken woken(const OsResult<Woken>& result) {
  EXPECT_EQ(error_of(result), nullptr);
  return error_of(result) ? Woken::TimedOut : std::get<Woken>(result);
}

// Long enough for a loaded machine; a wait that misses a connection misses it for good.
constexpr int SURELY_MS = 10000;

TEST_F(ListenerWaitTest, ReportsAPendingConnectionUntilItIsTaken) {
  EXPECT_EQ(woken(wait->wait(0)), Woken::TimedOut) << "nothing pending yet";
  OwnedSocket client(connect_client());
  // Each wait asks again: one that reported the connection does not use it
  // up, as a record of a readiness event would be.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(woken(wait->wait(i == 0 ? SURELY_MS : 0)), Woken::Acceptable) << i;
  auto accepted = accept_pending(listener->get());
  ASSERT_EQ(error_of(accepted), nullptr);
  OwnedSocket connection(std::get<NativeSocket>(accepted));
  EXPECT_EQ(woken(wait->wait(0)), Woken::TimedOut) << "taken";
  // An accept that found nothing does not stop the next connection from being reported.
  EXPECT_NE(error_of(accept_pending(listener->get())), nullptr);
  OwnedSocket second(connect_client());
  EXPECT_EQ(woken(wait->wait(SURELY_MS)), Woken::Acceptable);
}

TEST_F(ListenerWaitTest, WakesMergeAndAnyReturnTakesThem) {
  struct Row {
    const char* name;
    int wakes;
    bool pending_connection;
    Woken first;
  } const rows[] = {
      {"one wake", 1, false, Woken::Signalled},
      {"wakes before the wait merge into one return", 5, false, Woken::Signalled},
      {"a connection takes precedence, and the return takes the wake", 2, true, Woken::Acceptable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<OwnedSocket> client;
    if (row.pending_connection) {
      client.emplace(connect_client());
      ASSERT_EQ(woken(wait->wait(SURELY_MS)), Woken::Acceptable);  // it is in the backlog
    }
    for (int i = 0; i < row.wakes; ++i) wait->wake();
    EXPECT_EQ(woken(wait->wait(SURELY_MS)), row.first);
    if (row.pending_connection) {
      auto accepted = accept_pending(listener->get());
      ASSERT_EQ(error_of(accepted), nullptr);
      OwnedSocket connection(std::get<NativeSocket>(accepted));
    }
    EXPECT_EQ(woken(wait->wait(0)), Woken::TimedOut) << "the wakes were taken";
  }
}

TEST_F(ListenerWaitTest, AWakeFromAnotherThreadEndsAWaitWithNoBound) {
  std::thread waker([&] {
    // Most likely inside the wait by then; a wake before it ends it as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wait->wake();
  });
  EXPECT_EQ(woken(wait->wait(ListenerWait::FOREVER)), Woken::Signalled);
  waker.join();
  // Connections may still wake the loop after the listener is closed.
  listener.reset();
  wait->wake();
}

}  // namespace
}  // namespace orvani
