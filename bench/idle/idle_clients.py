#!/usr/bin/env python3
"""Idle keep-alive connections against running servers, for bench/idle.sh.

  idle_clients.py N SERVER...   where SERVER is name:protocol:port:pid
  (protocol: http1 or h2c)

For each server in turn: opens N connections, makes one GET /ping on each and
keeps them open, then closes them all; twice. Prints the RSS of the server's
processes (the pid and its children) before, with the connections held, and
after each close, and the RSS per held connection.
"""
import asyncio
import os
import socket
import struct
import sys
import time

from procstat import rss_kib

OPENING_AT_ONCE = 100




def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_ping(port):
    authority = f"127.0.0.1:{port}".encode()
    # :method GET, :scheme http, :path and :authority as literals (HPACK, never indexed).
    block = b"\x82\x86\x04\x05/ping\x01" + bytes([len(authority)]) + authority
    return (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 0x5, 1, block))


def http1_ping(port):
    return f"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


async def one(port, request, done, gate):
    async with gate:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        received = b""
        while not done(received):
            more = await asyncio.wait_for(reader.read(65536), 30)
            if not more:
                raise RuntimeError("the server closed a connection")
            received += more
        return writer


def http1_done(received):
    head, sep, body = received.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return True


def h2_done(received):
    # The preface is done once a DATA or HEADERS frame on stream 1 carries END_STREAM.
    at = 0
    while len(received) - at >= 9:
        length = int.from_bytes(received[at:at + 3], "big")
        kind, flags = received[at + 3], received[at + 4]
        stream = int.from_bytes(received[at + 5:at + 9], "big") & 0x7FFFFFFF
        if len(received) - at < 9 + length:
            return False
        if stream == 1 and kind in (0, 1) and flags & 1:
            return True
        at += 9 + length
    return False


async def hold(n, port, protocol):
    request = http1_ping(port) if protocol == "http1" else h2_ping(port)
    done = http1_done if protocol == "http1" else h2_done
    gate = asyncio.Semaphore(OPENING_AT_ONCE)
    return await asyncio.gather(*(one(port, request, done, gate) for _ in range(n)))


async def close_all(writers):
    for w in writers:
        w.close()
    await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)


def settle():
    time.sleep(2)


async def measure(n, name, protocol, port, pid):
    row = {"before": rss_kib(pid)}
    for round_ in (1, 2):
        writers = await hold(n, port, protocol)
        settle()
        row[f"held{round_}"] = rss_kib(pid)
        await close_all(writers)
        settle()
        row[f"closed{round_}"] = rss_kib(pid)
    row["per_connection"] = (row["held1"] - row["before"]) * 1024 / n
    row["per_connection2"] = (row["held2"] - row["closed1"]) * 1024 / n
    return row


async def main():
    n = int(sys.argv[1])
    print(f"{n} idle keep-alive connections, each after one GET /ping; RSS of all the server's processes, KiB\n")
    print(f"{'server':<16}{'before':>9}{'held':>9}{'closed':>9}{'held 2':>9}{'closed 2':>9}"
          f"{'B/conn':>9}{'B/conn 2':>10}")
    results = {}
    for server in sys.argv[2:]:
        name, protocol, port, pid = server.split(":")
        r = await measure(n, name, protocol, int(port), int(pid))
        results[name] = r
        print(f"{name:<16}{r['before']:>9}{r['held1']:>9}{r['closed1']:>9}{r['held2']:>9}{r['closed2']:>9}"
              f"{r['per_connection']:>9.0f}{r['per_connection2']:>10.0f}", flush=True)
    print()
    for hub, peer in (("hub-http1", "nginx-http1"), ("hub-h2c", "nghttpd-h2c"), ("hub-h2c", "nginx-h2c")):
        if hub in results and peer in results and results[peer]["per_connection"] > 0:
            ratio = results[hub]["per_connection"] / results[peer]["per_connection"]
            print(f"{hub} / {peer} bytes per connection: {ratio:.2f}x")


if __name__ == "__main__":
    asyncio.run(main())
