#include <winsock2.h>
#include <windows.h>

#include "platform/listener_wait.h"

namespace orvani {

// The listener is watched with WSAEventSelect rather than an overlapped
// accept: under Wine an overlapped accept stops completing for good after a
// burst of connections reset while still in the backlog, whereas the network
// event only says "try accept", and a non-blocking accept then takes what is
// really there. WSAPoll would need a second socket to be woken; an event
// object can be set from any thread with no socket of its own.
OsResult<std::shared_ptr<ListenerWait>> ListenerWait::open(NativeSocket listener) {
  // Auto-reset: a wait consumes the wake.
  UniqueHandle wake(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, FALSE, FALSE, nullptr)));
  if (!wake) return OsError{GetLastError()};
  WSAEVENT raw = WSACreateEvent();
  if (raw == WSA_INVALID_EVENT) return OsError{static_cast<std::uint32_t>(WSAGetLastError())};
  UniqueHandle accept_event(reinterpret_cast<std::intptr_t>(raw));  // a WSAEVENT is an event HANDLE
  if (WSAEventSelect(static_cast<SOCKET>(listener), raw, FD_ACCEPT) == SOCKET_ERROR) {
    return OsError{static_cast<std::uint32_t>(WSAGetLastError())};
  }
  return std::shared_ptr<ListenerWait>(new ListenerWait(listener, std::move(wake), std::move(accept_event)));
}

// The listener's association is not undone here: the listener may already be
// closed, and closing it ends the association.
ListenerWait::~ListenerWait() = default;

OsResult<ListenerWait::Woken> ListenerWait::wait(int timeout_ms) {
  const HANDLE handles[2] = {reinterpret_cast<HANDLE>(accept_event_.get()), reinterpret_cast<HANDLE>(wake_.get())};
  const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (result == WAIT_FAILED) return OsError{GetLastError()};
  if (result == WAIT_TIMEOUT) return Woken::TimedOut;
  if (result == WAIT_OBJECT_0) {
    // Resets the event and the recorded FD_ACCEPT; the next accept call
    // re-enables it, so a connection that arrives while the loop accepts
    // sets the event again. A wake that came meanwhile stays set for the
    // next wait.
    WSANETWORKEVENTS events;
    WSAEnumNetworkEvents(static_cast<SOCKET>(listener_), reinterpret_cast<WSAEVENT>(accept_event_.get()), &events);
    return Woken::Acceptable;
  }
  return Woken::Signalled;
}

void ListenerWait::wake() const { SetEvent(reinterpret_cast<HANDLE>(wake_.get())); }

}  // namespace orvani
