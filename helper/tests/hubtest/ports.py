"""Who holds a TCP port on 127.0.0.1, read from /proc: the kernel's socket
tables (/proc/net/tcp, tcp6) give the socket's inode, and the process whose
descriptor links to socket:[inode] holds it. Only the network namespace of
this process is seen, which is the one its tests bind in."""

import os

from hubtest import processes

# /proc/net/tcp states.
LISTEN = "0A"
TIME_WAIT = "06"


class PortTaken(RuntimeError):
    """A port a test needs is held by a process that is not the test's own."""


def _sockets(port):
    """(state, inode) of every IPv4/IPv6 socket whose local port is `port`
    on a loopback or wildcard address."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            address, _, local_port = fields[1].partition(":")
            if int(local_port, 16) != port:
                continue
            # 127.x.x.x (little-endian hex: last byte 7F), 0.0.0.0, ::, ::1,
            # ::ffff:127.x.x.x: every address a bind of 127.0.0.1 collides with.
            loopback_or_any = (address.endswith("7F") and len(address) == 8) or set(address) == {"0"} or \
                address == "00000000000000000000000001000000" or \
                (address.startswith("0000000000000000FFFF0000") and address.endswith("7F"))
            if loopback_or_any:
                found.append((fields[3], int(fields[9])))
    return found


def listening_inodes(port):
    """Inodes of the sockets listening on `port` (loopback or any address)."""
    return {inode for state, inode in _sockets(port) if state == LISTEN and inode}


def held(port):
    """True while a socket other than a TIME_WAIT leftover uses `port` as its
    local port: a bind of it would fail."""
    return any(state != TIME_WAIT for state, _ in _sockets(port))


def _descriptor_inodes(pid):
    inodes = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for name in names:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return inodes


def holders(port):
    """Pids of the processes with a descriptor on a socket of `port` (other
    than TIME_WAIT leftovers, which belong to no process)."""
    inodes = {inode for state, inode in _sockets(port) if state != TIME_WAIT and inode}
    if not inodes:
        return []
    return sorted(pid for pid in processes.command_lines() if _descriptor_inodes(pid) & inodes)


def listens(pid, port):
    """True when process `pid` holds a socket listening on `port`."""
    inodes = listening_inodes(port)
    return bool(inodes) and bool(_descriptor_inodes(pid) & inodes)


def describe_holders(port):
    """The processes that hold `port`, one phrase each: pid, command line and,
    for a Wine process, its prefix."""
    pids = holders(port)
    if not pids:
        return "a process that cannot be seen from here"
    lines = processes.command_lines()
    described = []
    for pid in pids:
        text = f"pid {pid} ({lines.get(pid, '?')[:200]})"
        prefix = processes.wine_prefix(pid)
        if prefix:
            text += f" of the Wine prefix {prefix}"
        described.append(text)
    return ", ".join(described)


def require_free(port, address="127.0.0.1"):
    """Raises PortTaken, naming the port and what holds it, unless `port` can
    be bound on `address` or is held by this process only (a test that takes
    the port on purpose)."""
    if held(port) and set(holders(port)) != {os.getpid()}:
        raise PortTaken(f"{address}:{port} is taken by {describe_holders(port)}; "
                        f"the test needs it free: end that program and run the test again")
