#include <winsock2.h>
#include <windows.h>

#include "platform/socket_steps.h"
#include "platform/listener_wait.h"

namespace orvani {
namespace {

OsError last_socket_error() { return OsError{static_cast<std::uint32_t>(WSAGetLastError())}; }

// A UDP socket bound to 127.0.0.1 and connected to itself: it takes
// datagrams from its own address only, so no other process can send it
// anything. Without WSA_FLAG_NO_HANDLE_INHERIT the programs the service
// starts would inherit it.
OsResult<NativeSocket> open_wake_socket() {
  SOCKET raw = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  bool inheritable = false;
  if (raw == INVALID_SOCKET) {
    const OsError error = last_socket_error();
    // Windows before 7 SP1 does not know the flag and refuses it with one of these.
    if (error.code != WSAEPROTOTYPE && error.code != WSAEINVAL) return error;
    raw = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
    if (raw == INVALID_SOCKET) return last_socket_error();
    inheritable = true;
  }
  OwnedSocket socket(static_cast<NativeSocket>(raw));
  if (inheritable && !SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0)) {
    return OsError{GetLastError()};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
      getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR ||
      connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    return last_socket_error();
  }
  const auto non_blocking = set_non_blocking(socket.get());
  if (const OsError* error = error_of(non_blocking)) return *error;
  return socket.release();
}

// Why a listener polls as broken (error or hang-up, nothing to accept).
OsError listener_error(SOCKET listener, short revents) {
  if (revents & POLLNVAL) return OsError{WSAENOTSOCK};
  int error = 0;
  int length = sizeof error;
  if (getsockopt(listener, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error != 0) {
    return OsError{static_cast<std::uint32_t>(error)};
  }
  return OsError{WSAENETDOWN};
}

}  // namespace

// WSAPoll, not WSAEventSelect: WSAPoll asks the socket's state at each call,
// while an event records a notification once. Under Wine 8 the record goes
// wrong when clients reconnect quickly: the wineserver handles an accept
// request and a readiness report of the listener taken before that accept in
// one pass, so FD_ACCEPT is recorded for a connection already accepted; only
// an accept that takes a connection clears that record, and until one does,
// no new connection sets the event (a fresh WSAEventSelect does not either).
// Nor an overlapped accept: under Wine it stops completing for good after a
// burst of connections reset while still in the backlog. WSAPoll can only
// wait on sockets, hence the wake socket.
OsResult<std::shared_ptr<ListenerWait>> ListenerWait::open(NativeSocket listener) {
  auto opened = open_wake_socket();
  if (const OsError* error = error_of(opened)) return *error;
  std::shared_ptr<ListenerWait> wait(new ListenerWait(listener));
  wait->wake_socket_.emplace(std::get<NativeSocket>(opened));
  return wait;
}

ListenerWait::~ListenerWait() = default;

OsResult<ListenerWait::Woken> ListenerWait::wait(int timeout_ms) {
  const auto listener = static_cast<SOCKET>(listener_);
  const auto wake = static_cast<SOCKET>(wake_socket_->get());
  WSAPOLLFD entries[2] = {{listener, POLLRDNORM, 0}, {wake, POLLRDNORM, 0}};
  const int ready = WSAPoll(entries, 2, timeout_ms < 0 ? -1 : timeout_ms);
  if (ready == SOCKET_ERROR) return last_socket_error();
  bool signalled = false;
  if (entries[1].revents != 0) {
    char datagram;
    if (recv(wake, &datagram, 1, 0) == 1) {
      // Acquires what the wakes that found one in flight published.
      wake_sent_.exchange(false, std::memory_order_acq_rel);
      signalled = true;
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
      return last_socket_error();
    }
  }
  // Error and hang-up bits come with or without a connection to take.
  if (entries[0].revents & POLLRDNORM) return Woken::Acceptable;
  if (entries[0].revents != 0) return listener_error(listener, entries[0].revents);
  return signalled || ready > 0 ? Woken::Signalled : Woken::TimedOut;
}

void ListenerWait::wake() const {
  // One datagram in flight wakes the wait; more would only be read one by one.
  if (wake_sent_.exchange(true, std::memory_order_acq_rel)) return;
  const char datagram = 1;
  if (send(static_cast<SOCKET>(wake_socket_->get()), &datagram, 1, 0) != 1) {
    wake_sent_.store(false, std::memory_order_release);
  }
}

}  // namespace orvani
