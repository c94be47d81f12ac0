#!/usr/bin/env python3
"""Abusive clients against a running hub, and a well-behaved one, for bench/stress.sh.

  stress_clients.py PORT PID [idle_connections] [slow_heads] [body_mb]

First a well-behaved client alone: GET /ping every 20 ms on a keep-alive
connection (a new one whenever the server closed it) for BASELINE seconds.
Then, at once: `idle_connections` connection attempts that send nothing and are
held, `slow_heads` connections that send a request head a byte a second, and
one chunked body of `body_mb` MiB, while the well-behaved client goes on. Prints
its p50 and p99 latency in both runs, how many pings failed, the server's peak
RSS (VmHWM) and how each abusive connection ended.
"""
import asyncio
import statistics
import sys
import time

from procstat import percentile, status_kib

BASELINE = 5
SETTLE = 3  # after the attack starts, before the loaded pings are counted




class GoodClient:
    def __init__(self, port):
        self.port = port
        self.request = f"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        self.conn = None
        self.reconnects = 0

    async def ping(self):
        """One answered GET /ping: its latency in ms, or None after 3 failed tries."""
        start = time.monotonic()
        for _ in range(3):
            try:
                if self.conn is None:
                    self.conn = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), 5)
                    self.reconnects += 1
                reader, writer = self.conn
                writer.write(self.request)
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                await asyncio.wait_for(reader.readexactly(length), 5)
                return (time.monotonic() - start) * 1000
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, IndexError, ValueError):
                if self.conn:
                    self.conn[1].close()
                self.conn = None
        return None

    async def run(self, seconds, skip=0):
        latencies, failures = [], 0
        end = time.monotonic() + seconds
        counted_from = time.monotonic() + skip
        while time.monotonic() < end:
            at = time.monotonic()
            latency = await self.ping()
            if at >= counted_from:
                if latency is None:
                    failures += 1
                else:
                    latencies.append(latency)
            await asyncio.sleep(0.02)
        return latencies, failures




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

    good = GoodClient(port)
    unloaded, unloaded_failures = await good.run(BASELINE)
    good.reconnects = 0

    idle_results, slow_results, body_results = [], [], []
    gate = asyncio.Semaphore(500)
    # The body goes first: its head read, it is busy and never closed for room.
    attack = [asyncio.ensure_future(big_body(port, body_mb, body_results))]
    await asyncio.sleep(0.2)
    attack += [asyncio.ensure_future(hold_idle(port, idle_results, gate)) for _ in range(idle_n)]
    attack += [asyncio.ensure_future(slow_head(port, slow_results, gate)) for _ in range(slow_n)]
    loaded, loaded_failures = await good.run(25 + SETTLE, skip=SETTLE)
    await asyncio.gather(*attack)

    print(f"well-behaved GET /ping every 20 ms: {len(unloaded)} unloaded, {len(loaded)} under attack")
    print(f"{'':<14}{'p50 ms':>10}{'p99 ms':>10}{'failed':>8}")
    print(f"{'unloaded':<14}{percentile(unloaded, 0.5):>10.2f}{percentile(unloaded, 0.99):>10.2f}{unloaded_failures:>8}")
    print(f"{'under attack':<14}{percentile(loaded, 0.5):>10.2f}{percentile(loaded, 0.99):>10.2f}{loaded_failures:>8}")
    print(f"new connections the well-behaved client needed under attack: {good.reconnects}")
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


asyncio.run(main())
