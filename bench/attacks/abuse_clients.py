#!/usr/bin/python3
"""Abusive clients against a running hub, and a well-behaved one, for bench/attacks/abuse.sh.

  abuse_clients.py PORT PID [idle_connections] [slow_heads] [body_mb]
  (PYTHONPATH: helper/tests for hubtest, and bench/ for procstat)

First a well-behaved client alone: GET /ping every 20 ms on a keep-alive
connection (a new one whenever the server closed it) for BASELINE seconds.
Then, at once: `idle_connections` connection attempts that send nothing and are
held, `slow_heads` connections that send a request head a byte a second, and
one chunked body of `body_mb` MiB, while the well-behaved client goes on. Prints
its p50 and p99 latency in both runs, how many pings failed, the server's peak
RSS (VmHWM) and how each abusive connection ended. The well-behaved client runs
in a process of its own, so that the abusive clients' event loop does not
delay its replies.
"""
import asyncio
import multiprocessing
import sys
import time

from hubtest.clients import Http1
from procstat import percentile, status_kib

BASELINE = 5
SETTLE = 3  # after the attack starts, before the loaded pings are counted
LOADED = 25
PING_EVERY = 0.02
PING_TIMEOUT = 5.0


class WellBehaved:
    def __init__(self, port):
        self.port = port
        self.conn = None
        self.connections = 0  # connections opened

    def ping(self):
        """One GET /ping answered with 200: its latency in ms, or None after 3 failed tries."""
        start = time.monotonic()
        for _ in range(3):
            try:
                if self.conn is None:
                    self.conn = Http1(self.port, timeout=PING_TIMEOUT)
                    self.connections += 1
                if self.conn.request("GET", "/ping").status == 200:
                    return (time.monotonic() - start) * 1000
            except (OSError, IndexError, ValueError):
                if self.conn:
                    self.conn.close()
                self.conn = None
        return None

    def run(self, seconds, skip=0):
        """(latencies in ms, failed pings) of the pings sent from `skip` seconds on."""
        latencies, failures = [], 0
        end = time.monotonic() + seconds
        counted_from = time.monotonic() + skip
        while time.monotonic() < end:
            at = time.monotonic()
            latency = self.ping()
            if at >= counted_from:
                if latency is None:
                    failures += 1
                else:
                    latencies.append(latency)
            time.sleep(PING_EVERY)
        return latencies, failures


def well_behaved(port, go, results):
    """The well-behaved client's process: the unloaded run, then, once `go`
    is set, the run under attack on the same connection; sends each run's
    figures, the second with the connections it opened under attack."""
    client = WellBehaved(port)
    results.send(client.run(BASELINE))
    go.wait()
    client.connections = 0
    results.send((*client.run(LOADED + SETTLE, skip=SETTLE), client.connections))


async def connect_gated(port, results, gate):
    """A connection opened while `gate` lets it, or None (recorded as "not connected")."""
    async with gate:
        try:
            return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
        except (OSError, asyncio.TimeoutError):
            results.append(("not connected", 0))
            return None


async def hold_idle(port, results, gate):
    """A connection that sends nothing: seconds until the server closed it, or None."""
    connection = await connect_gated(port, results, gate)
    if connection is None:
        return
    reader, writer = connection
    start = time.monotonic()
    try:
        data = await asyncio.wait_for(reader.read(1), 90)
        results.append(("closed unread" if not data else "answered?!", time.monotonic() - start))
    except asyncio.TimeoutError:
        results.append(("still open", time.monotonic() - start))
    except OSError:
        results.append(("closed unread", time.monotonic() - start))
    writer.close()


async def slow_head(port, results, gate):
    connection = await connect_gated(port, results, gate)
    if connection is None:
        return
    reader, writer = connection
    start = time.monotonic()
    head = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
    read = asyncio.ensure_future(reader.read(1))
    for byte in head:
        try:
            writer.write(bytes([byte]))
            await writer.drain()
        except OSError:
            break
        done, _ = await asyncio.wait([read], timeout=1)
        if done:
            break
    try:
        data = await asyncio.wait_for(read, 90)
        results.append(("closed" if not data else "answered?!", time.monotonic() - start))
    except asyncio.TimeoutError:
        results.append(("still open", time.monotonic() - start))
    except OSError:
        results.append(("closed", time.monotonic() - start))
    writer.close()


async def big_body(port, megabytes, results):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"
    sent = 0
    read = asyncio.ensure_future(reader.read(65536))
    try:
        while sent < megabytes * 1024 * 1024 and not read.done():
            writer.write(chunk)
            await writer.drain()
            sent += 0x10000
        writer.write(b"0\r\n\r\n")
        await writer.drain()
    except OSError:
        pass
    try:
        reply = await asyncio.wait_for(read, 30)
    except (OSError, asyncio.TimeoutError):
        reply = b""
    status = reply.split(b"\r\n")[0].decode(errors="replace") if reply else "no reply"
    results.append((status, sent))
    writer.close()


async def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    idle_n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    slow_n = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    body_mb = int(sys.argv[5]) if len(sys.argv) > 5 else 100

    loop = asyncio.get_running_loop()
    spawn = multiprocessing.get_context("spawn")
    go = spawn.Event()
    receiving, sending = spawn.Pipe(duplex=False)
    good = spawn.Process(target=well_behaved, args=(port, go, sending))
    good.start()
    unloaded, unloaded_failures = await loop.run_in_executor(None, receiving.recv)

    idle_results, slow_results, body_results = [], [], []
    gate = asyncio.Semaphore(500)
    # The body goes first: its head read, it is busy and never closed for room.
    attack = [asyncio.ensure_future(big_body(port, body_mb, body_results))]
    await asyncio.sleep(0.2)
    attack += [asyncio.ensure_future(hold_idle(port, idle_results, gate)) for _ in range(idle_n)]
    attack += [asyncio.ensure_future(slow_head(port, slow_results, gate)) for _ in range(slow_n)]
    go.set()
    loaded, loaded_failures, reconnects = await loop.run_in_executor(None, receiving.recv)
    good.join()
    await asyncio.gather(*attack)

    print(f"well-behaved GET /ping every 20 ms: {len(unloaded)} unloaded, {len(loaded)} under attack")
    print(f"{'':<14}{'p50 ms':>10}{'p99 ms':>10}{'failed':>8}")
    print(f"{'unloaded':<14}{percentile(unloaded, 0.5):>10.2f}{percentile(unloaded, 0.99):>10.2f}{unloaded_failures:>8}")
    print(f"{'under attack':<14}{percentile(loaded, 0.5):>10.2f}{percentile(loaded, 0.99):>10.2f}{loaded_failures:>8}")
    print(f"new connections the well-behaved client needed under attack: {reconnects}")
    print(f"server's peak RSS: {status_kib(pid, 'VmHWM:') / 1024:.1f} MiB")
    print()

    def summary(name, results, limit_name, limit):
        kinds = {}
        for kind, seconds in results:
            kinds.setdefault(kind, []).append(seconds)
        print(f"{name}: {len(results)}")
        for kind, times in sorted(kinds.items()):
            at_limit = sum(1 for t in times if t >= limit - 0.5)
            print(f"  {kind}: {len(times)} (after {min(times):.1f}-{max(times):.1f} s; "
                  f"{at_limit} at the {limit_name} of {limit} s, {len(times) - at_limit} earlier, to make room)")

    summary("connections that send nothing", idle_results, "idle timeout", 60)
    summary("slow heads (a byte a second)", slow_results, "head timeout", 20)
    for status, sent in body_results:
        print(f"chunked body of {body_mb} MiB: '{status}' after {sent / 1048576:.1f} MiB sent")


if __name__ == "__main__":
    asyncio.run(main())
