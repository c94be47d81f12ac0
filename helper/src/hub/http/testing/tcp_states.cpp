/*
 * Counts the rows of the system's TCP table that pass three tests together: local port,
 * established state, and a remote port found among the given peers. The platform picks one of two
 * bodies for the same function, and both share the peer test. Each call reads the table afresh and
 * keeps nothing, so a caller can poll it.
 */
#include "hub/http/testing/tcp_states.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>
#else
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace orvani::hub::test_clients {

namespace {
bool among(const std::vector<std::uint16_t>& peers, unsigned long port) {
  return std::find(peers.begin(), peers.end(), port) != peers.end();
}
}  // namespace

#ifdef _WIN32
std::size_t established_at(std::uint16_t port, const std::vector<std::uint16_t>& peers) {
  std::vector<unsigned char> table(64 * 1024);
  DWORD size = static_cast<DWORD>(table.size());
  DWORD result;
  // When the buffer is too small the call stores the size it needs in `size`. This loops because
  // the table may grow again before the next try.
  while ((result = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0)) ==
         ERROR_INSUFFICIENT_BUFFER) {
    table.resize(size);
  }
  if (result != NO_ERROR) return 0;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE*>(table.data());
  std::size_t count = 0;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW& row = rows->table[i];
    // The table keeps each port in network byte order in the low 16 bits of a DWORD, hence the
    // cast before ntohs.
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && row.dwState == MIB_TCP_STATE_ESTAB &&
        among(peers, ntohs(static_cast<u_short>(row.dwRemotePort)))) {
      ++count;
    }
  }
  return count;
}
#else
std::size_t established_at(std::uint16_t port, const std::vector<std::uint16_t>& peers) {
  std::size_t count = 0;
  // An IPv6 socket that also takes IPv4 clients is listed only in tcp6. A table that cannot be
  // opened yields no lines and adds nothing.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      const auto remote_colon = remote.rfind(':');
      if (colon == std::string::npos || remote_colon == std::string::npos) continue;
      // The port is hexadecimal: in 0100007F:1F90 it is 1F90, which is 8080.
      const unsigned long local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
      const unsigned long remote_port = std::stoul(remote.substr(remote_colon + 1), nullptr, 16);
      if (local_port == port && state == "01" && among(peers, remote_port)) ++count;  // 01: ESTABLISHED
    }
  }
  return count;
}
#endif

}  // namespace orvani::hub::test_clients
