#pragma once
// What the system's TCP table says of a port, for tests that must see how many
// connections a server in this process still holds: Linux's /proc/net/tcp,
// Windows' GetExtendedTcpTable (which Wine serves from the same table).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvani::hub::test_clients {

// Connections in the ESTABLISHED state whose local port is `port` (on any
// local address) and whose remote port is one of `peers`: the server's ends
// of its open connections with those clients (whose local ports `peers`
// are), not the clients' ends, nor anything else that shares the port
// number. Connections the server has closed (FIN_WAIT, TIME_WAIT, ...) are
// not counted.
std::size_t established_at(std::uint16_t port, const std::vector<std::uint16_t>& peers);

}  // namespace orvani::hub::test_clients
