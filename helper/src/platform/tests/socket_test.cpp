// The listening socket and the sockets accepted from it: bound to the
// address asked for (given in host byte order), and inherited by no child
// process.
#include "platform/socket.h"
#include "platform/socket_steps.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/listener_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace orvani {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7f000001;  // 127.0.0.1

#ifdef _WIN32
using AddressLength = int;
#else
using AddressLength = socklen_t;
#endif

// The socket's local address, in host byte order, and port; {0, 0} when it
// cannot be read.
struct Local {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};
Local local_of(NativeSocket socket) {
  sockaddr_in local{};
  AddressLength length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  return {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
}

bool inheritable(NativeSocket socket) {
#ifdef _WIN32
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  const int flags = fcntl(socket, F_GETFD);
  EXPECT_GE(flags, 0);
  return (flags & FD_CLOEXEC) == 0;
#endif
}

TEST(ListeningSocket, BindsTheAddressAskedFor) {
  struct Row {
    const char* name;
    std::uint32_t address;
    bool opens;
  } const rows[] = {
      {"127.0.0.1", LOOPBACK, true},
      {"127.0.0.2: another loopback address, told apart from its byte-swapped self", 0x7f000002, true},
      {"192.0.2.1: no interface has it", 0xc0000201, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = open_listening_socket(row.address, 0);
    ASSERT_EQ(error_of(opened) == nullptr, row.opens);
    if (!row.opens) continue;
    OwnedSocket listener(std::get<NativeSocket>(opened));
    const Local local = local_of(listener.get());
    EXPECT_EQ(local.address, row.address);
    EXPECT_NE(local.port, 0) << "port 0 takes a free port";
  }
}

TEST(ListeningSocket, NeitherItNorWhatItAcceptsIsInherited) {
  auto opened = open_listening_socket(LOOPBACK, 0);
  ASSERT_EQ(error_of(opened), nullptr);
  OwnedSocket listener(std::get<NativeSocket>(opened));
  auto waiting = ListenerWait::open(listener.get());
  ASSERT_EQ(error_of(waiting), nullptr);
  const auto wait = std::get<std::shared_ptr<ListenerWait>>(std::move(waiting));

  auto created = create_stream_socket();
  ASSERT_EQ(error_of(created), nullptr);
  OwnedSocket client(std::get<NativeSocket>(created));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(LOOPBACK);
  server.sin_port = htons(local_of(listener.get()).port);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);

  const auto woken = wait->wait(10000);
  ASSERT_EQ(error_of(woken), nullptr);
  ASSERT_EQ(std::get<ListenerWait::Woken>(woken), ListenerWait::Woken::Acceptable);
  auto accepted = accept_pending(listener.get());
  ASSERT_EQ(error_of(accepted), nullptr);
  OwnedSocket connection(std::get<NativeSocket>(accepted));

  struct Row {
    const char* name;
    NativeSocket socket;
  } const rows[] = {{"the listener", listener.get()}, {"an accepted connection", connection.get()}};
  for (const Row& row : rows) EXPECT_FALSE(inheritable(row.socket)) << row.name;
}

}  // namespace
}  // namespace orvani
