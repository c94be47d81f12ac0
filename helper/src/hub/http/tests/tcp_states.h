#pragma once
// What the system's TCP table says of a port, for tests that must see how many
// connections a server in this process still holds: Linux's /proc/net/tcp,
// Windows' GetExtendedTcpTable (which Wine serves from the same table).

#include <cstddef>
#include <cstdint>

namespace orvani::hub::test_clients {

// Connections in the ESTABLISHED state whose local port is `port` (on any
// local address): the server's ends of its open connections, not the
// clients'. Connections the server has closed (FIN_WAIT, TIME_WAIT, ...) are
// not counted.
std::size_t established_at(std::uint16_t port);

}  // namespace orvani::hub::test_clients
