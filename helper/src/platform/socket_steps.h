#pragma once
// Private to the platform layer (its sockets, its listener wait and their
// tests): the few socket calls that differ between Windows
// (socket_win.cpp) and POSIX (socket_posix.cpp), of which socket.cpp makes
// open_listening_socket.

#include "platform/os_error.h"
#include "platform/socket.h"

struct sockaddr_in;  // the system's IPv4 socket address (<netinet/in.h>, <winsock2.h>)

namespace orvani {

// The platform's steps of open_listening_socket, each giving the OS error of
// its call.

// A non-inheritable IPv4 stream socket with every option the platform needs
// before binding. Starts Windows Sockets once per process (fatal on failure).
OsResult<NativeSocket> create_stream_socket();
OsResult<Done> bind_address(NativeSocket socket, const sockaddr_in& address);
OsResult<Done> start_listening(NativeSocket socket, int backlog);
OsResult<Done> set_non_blocking(NativeSocket socket);
// Closes a socket that no owner holds. Errors are ignored.
void close_native_socket(NativeSocket socket);

}  // namespace orvani
