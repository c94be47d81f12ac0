#!/usr/bin/python3
"""Hostile local clients against running servers, and a well-behaved one, for bench/attacks.sh.

  attack_clients.py [options] --attacks NAME,... SERVER...   (SERVER: name:http1_port:h2c_port:pid)
  attack_clients.py --summary RESULTS FIRST SECOND

With --baseline, first the notes, the legend and GET /ping alone against
each server. Then each attack named, against each server in turn. During an
attack a well-behaved client, in a process of its own, sends GET /ping every
20 ms on a keep-alive connection (a new one whenever the server closed it) and
once a second on a new connection (the "new client"). Prints, per attack and
server, the RSS of the server's processes (the pid and its children) before,
at peak during the attack and after it, the well-behaved client's p50, p99 and
max latency, the new client's time, and what became of the attack's
connections; with --results, appends the figures to that file, from which
--summary prints the first server's against the second's. Every attack is
bounded in time and size. Heavy clients connect from 127.0.0.2.
"""
import argparse
import asyncio
import fcntl
import json
import os
import statistics
import struct
import subprocess
import sys
import termios
import threading
import time

from procstat import percentile, rss_kib, server_pids

import h2.config
import h2.connection
import h2.events
import h2.exceptions

HEAVY_SOURCE = "127.0.0.2"
WELL_BEHAVED_EVERY = 0.02
NEW_CLIENT_EVERY = 1.0
NEW_CLIENT_TIMEOUT = 5.0
PING_TIMEOUT = 5.0
SETTLE = 3.0  # after an attack's connections are gone, before "after" is read
MIB = 1024 * 1024


# ---------------------------------------------------------------- the server's memory and CPU


def cpu_ticks(pid):
    total = 0
    for p in server_pids(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


class Sampler(threading.Thread):
    """RSS and CPU of a server every 50 ms, from start() to stop()."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.samples = pid, 0, []  # samples: (monotonic, cpu ticks)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            self.samples.append((time.monotonic(), cpu_ticks(self.pid)))
            self.done.wait(0.05)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak

    def busy_after(self, since, hz, window=0.25, share=0.2):
        """Seconds after `since` until the last `window` in which the server used more than
        `share` of one core, its CPU seconds after `since` and the seconds watched."""
        points = [(t, c) for t, c in self.samples if t >= since]
        if len(points) < 2:
            return 0.0, 0.0, 0.0
        last_busy, at = 0.0, 0
        for i in range(1, len(points)):
            while points[i][0] - points[at][0] > window:
                at += 1
            t0, c0 = points[max(0, at - 1)]
            t1, c1 = points[i]
            if t1 > t0 and (c1 - c0) / hz / (t1 - t0) > share:
                last_busy = t1 - since
        return last_busy, (points[-1][1] - points[0][1]) / hz, points[-1][0] - since


# ---------------------------------------------------------------- the well-behaved client

def ping_request(port):
    return f"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


async def one_ping(reader, writer, request):
    writer.write(request)
    head = await reader.readuntil(b"\r\n\r\n")
    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
    await reader.readexactly(length)


def failure_kind(error):
    if isinstance(error, asyncio.TimeoutError):
        return "timed out"
    if isinstance(error, ConnectionResetError):
        return "reset"
    if isinstance(error, ConnectionRefusedError):
        return "refused"
    return "closed"


async def keep_alive_pings(port, seconds, skip):
    request = ping_request(port)
    latencies, failures, connections = [], {}, 0
    conn = None
    end, counted_from = time.monotonic() + seconds, time.monotonic() + skip
    while time.monotonic() < end:
        at = time.monotonic()
        try:
            if conn is None:
                left = max(0.1, min(PING_TIMEOUT, end - time.monotonic()))
                conn = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), left)
                connections += 1
            await asyncio.wait_for(one_ping(*conn, request), max(0.1, min(PING_TIMEOUT, end + 1 - at)))
            if at >= counted_from:
                latencies.append((time.monotonic() - at) * 1000)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError, IndexError, ValueError) as error:
            if at >= counted_from:
                kind = failure_kind(error)
                failures[kind] = failures.get(kind, 0) + 1
            if conn:
                conn[1].close()
            conn = None
        await asyncio.sleep(WELL_BEHAVED_EVERY)
    if conn:
        conn[1].close()
    return {"latencies": latencies, "failures": failures, "connections": connections}


async def new_client_pings(port, seconds, skip):
    """GET /ping on a new connection once a second: ms each, or a failure and after how long."""
    request = ping_request(port)
    answered, failed = [], []
    await asyncio.sleep(skip)
    end = time.monotonic() + seconds - skip
    while time.monotonic() < end:
        at = time.monotonic()
        writer = None
        try:
            async def attempt():
                nonlocal writer
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                await one_ping(reader, writer, request)
            await asyncio.wait_for(attempt(), NEW_CLIENT_TIMEOUT)
            answered.append((time.monotonic() - at) * 1000)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError, IndexError, ValueError) as error:
            failed.append((failure_kind(error), time.monotonic() - at))
        if writer:
            writer.close()
        await asyncio.sleep(max(0.0, NEW_CLIENT_EVERY - (time.monotonic() - at)))
    return {"answered": answered, "failed": failed}


async def well_behaved(port, seconds, skip):
    pings, new = await asyncio.gather(keep_alive_pings(port, seconds, skip), new_client_pings(port, seconds, skip))
    return {"pings": pings, "new": new}


class WellBehaved:
    """The well-behaved client in a process of its own, so that the attack's work does not delay it."""

    def __init__(self, port, seconds, skip=0.0):
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--well-behaved", str(port), str(seconds), str(skip)],
            stdout=subprocess.PIPE)

    async def result(self):
        out, _ = await asyncio.get_running_loop().run_in_executor(None, self.process.communicate)
        return json.loads(out)


# ---------------------------------------------------------------- what became of a connection

class Outcome:
    """How a connection ended: its reply's status line (HTTP/1) and how it closed."""

    def __init__(self):
        self.reply = None
        self.end = None  # "closed by the server", "reset", "not connected"; None: still open
        self.reply_task = None


async def open_heavy(port):
    return await asyncio.open_connection("127.0.0.1", port, local_addr=(HEAVY_SOURCE, 0))


async def read_reply(reader, outcome):
    """Reads until the server closes: the first line of its reply, then how the connection ended."""
    data = b""
    try:
        while True:
            more = await reader.read(65536)
            if not more:
                outcome.end = outcome.end or "closed by the server"
                break
            if outcome.reply is None:
                data += more
                if b"\r\n" in data:
                    outcome.reply = data.split(b"\r\n")[0].decode(errors="replace")[9:] or "?"
    except (ConnectionResetError, BrokenPipeError):
        outcome.end = outcome.end or "reset"
    except OSError:
        outcome.end = outcome.end or "closed by the server"


def outcome_line(outcomes):
    kinds = {}
    for o in outcomes:
        key = (f"answered {o.reply}, then " if o.reply else "") + (o.end or "still open")
        kinds[key] = kinds.get(key, 0) + 1
    return ", ".join(f"{k}: {n}" for k, n in sorted(kinds.items(), key=lambda kv: -kv[1]))


async def send_until(writer, outcome, data, deadline):
    """Writes `data` unless the time is up or the connection ended: False when it could not."""
    if outcome.end or time.monotonic() >= deadline:
        return False
    try:
        writer.write(data)
        await asyncio.wait_for(writer.drain(), max(0.01, deadline - time.monotonic()))
        return True
    except asyncio.TimeoutError:
        return False
    except (ConnectionResetError, BrokenPipeError):
        outcome.end = outcome.end or "reset"
    except OSError:
        outcome.end = outcome.end or "closed by the server"
    return False


def start_head(port, framing):
    return (f"POST /start HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"{framing}\r\n\r\n").encode()


def abandon(writer):
    if writer is None:
        return
    try:
        writer.transport.abort()
    except Exception:
        pass


# ---------------------------------------------------------------- HTTP/1 attacks

async def endless_stream(port, head, first, piece, limit, seconds):
    """One POST /start: `head`, `first`, then `piece` again and again up to `limit` bytes,
    for at most `seconds`. Bytes taken are those the server's socket accepted."""
    outcome = Outcome()
    try:
        reader, writer = await asyncio.wait_for(open_heavy(port), 5)
    except (OSError, asyncio.TimeoutError):
        outcome.end = "not connected"
        return outcome, None, 0, 0.0, False
    outcome.reply_task = asyncio.ensure_future(read_reply(reader, outcome))
    deadline = time.monotonic() + seconds
    start = time.monotonic()
    sent = 0
    if await send_until(writer, outcome, head + first, deadline):
        sent = len(first)
        while sent < limit and await send_until(writer, outcome, piece, deadline):
            sent += len(piece)
            if outcome.reply:
                break
    elapsed = time.monotonic() - start
    stalled = sent < limit and not outcome.end and not outcome.reply
    await asyncio.wait([outcome.reply_task], timeout=0.5)
    return outcome, writer, sent, elapsed, stalled


def endless_summary(what, outcome, sent, elapsed, stalled):
    after = f"{sent / MIB:.1f} MiB of {what} taken in {elapsed:.1f} s"
    if stalled:
        after += " (then the server stopped reading)"
    return f"{after}; connection: {outcome_line([outcome])}"


async def attack_chunk_extension(server, args):
    piece = b"a" * 65536
    outcome, writer, sent, elapsed, stalled = await endless_stream(
        server.http1, start_head(server.http1, "Transfer-Encoding: chunked"), b"1;", piece,
        args.mib * MIB, args.seconds)
    server.hold_until_measured(writer)
    return endless_summary("chunk extension", outcome, sent, elapsed, stalled)


async def attack_trailers(server, args):
    line = b"X-Trailer: " + b"t" * 52 + b"\r\n"  # 65 bytes
    piece = line * 1024
    outcome, writer, sent, elapsed, stalled = await endless_stream(
        server.http1, start_head(server.http1, "Transfer-Encoding: chunked"), b"2\r\n{}\r\n0\r\n", piece,
        args.mib * MIB, args.seconds)
    server.hold_until_measured(writer)
    return endless_summary(f"trailer lines ({len(line)} bytes each)", outcome, sent, elapsed, stalled)


async def trickler(port, outcome, deadline, every, gate, writers):
    async with gate:
        try:
            reader, writer = await asyncio.wait_for(open_heavy(port), 5)
        except (OSError, asyncio.TimeoutError):
            outcome.end = "not connected"
            return
    writers.append(writer)
    outcome.reply_task = asyncio.ensure_future(read_reply(reader, outcome))
    if not await send_until(writer, outcome, start_head(port, "Content-Length: 1000000"), deadline):
        return
    while time.monotonic() + every < deadline and not outcome.end:
        await asyncio.sleep(every)
        if not await send_until(writer, outcome, b" ", deadline):
            return


async def attack_tricklers(server, args):
    outcomes = [Outcome() for _ in range(args.tricklers)]
    writers = []
    gate = asyncio.Semaphore(100)
    deadline = time.monotonic() + args.seconds
    await asyncio.gather(*(trickler(server.http1, o, deadline, args.trickle_every, gate, writers)
                           for o in outcomes))
    await asyncio.wait([o.reply_task for o in outcomes if o.reply_task], timeout=0.5)
    server.hold_until_measured(*writers)
    return (f"{args.tricklers} heads with Content-Length: 1000000, then a byte every {args.trickle_every:g} s "
            f"for {args.seconds:g} s; connections: {outcome_line(outcomes)}")


# ---------------------------------------------------------------- HTTP/2 attacks

class H2Client:
    """An HTTP/2 connection from the heavy source address, by prior knowledge."""

    def __init__(self, port):
        self.port = port
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8", validate_inbound_headers=False))
        self.reader = self.writer = None
        self.ended = None  # "GOAWAY <code>", "closed by the server", "reset", "not connected"
        self.resets = {}  # RST_STREAM error code: streams
        self.statuses = {}  # reply status: streams
        self.reset_ids = set()
        self.window_waits = 0

    async def open(self):
        try:
            self.reader, self.writer = await asyncio.wait_for(open_heavy(self.port), 5)
        except (OSError, asyncio.TimeoutError):
            self.ended = "not connected"
            return False
        self.conn.initiate_connection()
        return True

    def headers(self):
        return [(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{self.port}"),
                (":path", "/start"), ("content-type", "application/json")]

    async def flush(self, deadline):
        data = self.conn.data_to_send()
        if not data or self.ended:
            return not self.ended
        try:
            self.writer.write(data)
            await asyncio.wait_for(self.writer.drain(), max(0.01, deadline - time.monotonic()))
            return True
        except asyncio.TimeoutError:
            return False
        except (ConnectionResetError, BrokenPipeError):
            self.ended = self.ended or "reset"
        except OSError:
            self.ended = self.ended or "closed by the server"
        return False

    def handle(self, events):
        for event in events:
            if isinstance(event, h2.events.StreamReset):
                self.reset_ids.add(event.stream_id)
                name = getattr(event.error_code, "name", str(event.error_code))
                self.resets[name] = self.resets.get(name, 0) + 1
            elif isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers).get(":status", "?")
                self.statuses[status] = self.statuses.get(status, 0) + 1
            elif isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.ended = f"GOAWAY {getattr(event.error_code, 'name', event.error_code)}"

    async def receive(self, timeout):
        """Reads and handles what the server sent within `timeout`: False once the connection ended."""
        if self.ended:
            return False
        try:
            data = await asyncio.wait_for(self.reader.read(262144), max(0.001, timeout))
        except asyncio.TimeoutError:
            return True
        except (ConnectionResetError, BrokenPipeError):
            self.ended = "reset"
            return False
        except OSError:
            self.ended = "closed by the server"
            return False
        if not data:
            self.ended = self.ended or "closed by the server"
            return False
        try:
            self.handle(self.conn.receive_data(data))
        except h2.exceptions.ProtocolError as error:
            self.ended = f"protocol error ({type(error).__name__})"
            return False
        return not self.ended

    def close(self):
        if self.writer:
            abandon(self.writer)


async def unended_bodies(client, streams, body, deadline):
    """Opens `streams` POST /start streams and sends each `body` as far as flow control lets it,
    never ending them, until the time is up. Returns the body bytes sent."""
    if not await client.open():
        return 0
    ids, sent, opened = [], {}, 0
    for _ in range(streams):
        try:
            sid = client.conn.get_next_available_stream_id()
            client.conn.send_headers(sid, client.headers())
            ids.append(sid)
            sent[sid] = 0
            opened += 1
        except h2.exceptions.ProtocolError:  # over the server's advertised stream limit
            break
    client.not_opened = streams - opened
    view = memoryview(body)
    while time.monotonic() < deadline and not client.ended:
        progressed = False
        for sid in ids:
            if sid in client.reset_ids or sent[sid] >= len(body):
                continue
            while sent[sid] < len(body):
                try:
                    window = client.conn.local_flow_control_window(sid)
                except h2.exceptions.ProtocolError:  # the stream or the connection is closed
                    break
                n = min(window, len(body) - sent[sid], client.conn.max_outbound_frame_size)
                if n <= 0:
                    break
                try:
                    client.conn.send_data(sid, view[sent[sid]:sent[sid] + n].tobytes())
                except h2.exceptions.ProtocolError:
                    break
                sent[sid] += n
                progressed = True
            if not await client.flush(deadline):
                break
        if all(sent[s] >= len(body) or s in client.reset_ids for s in ids):
            break
        if not progressed:
            client.window_waits += 1
        # Window updates, resets and replies; blocked on window, this waits for them until the time is up.
        if not await client.receive(0.0 if progressed else min(0.5, deadline - time.monotonic())):
            break
        await client.flush(deadline)
    return sum(sent.values())


async def attack_h2_bodies(server, args):
    deadline = time.monotonic() + args.seconds
    clients = [H2Client(server.h2c) for _ in range(args.h2_connections)]
    body = b" " * (MIB - 1)
    start = time.monotonic()
    sent = await asyncio.gather(*(unended_bodies(c, args.h2_streams, body, deadline) for c in clients))
    elapsed = time.monotonic() - start
    # The streams stay open, unended, until the peak is read.
    for c in clients:
        await c.receive(0.05)
    server.hold_until_measured(*clients)
    total = len(clients) * args.h2_streams
    resets = sum_counts(c.resets for c in clients)
    statuses = sum_counts(c.statuses for c in clients)
    ends = sum_counts({(c.ended or "still open"): 1} for c in clients)
    not_opened = sum(getattr(c, "not_opened", 0) for c in clients)
    lines = [f"{sum(sent) / MIB:.1f} MiB of {total * len(body) / MIB:.0f} MiB accepted by flow control "
             f"in {elapsed:.1f} s ({len(clients)} connections x {args.h2_streams} streams, "
             f"{len(body)} bytes each, never ended)"]
    detail = []
    if not_opened:
        detail.append(f"not opened (server's stream limit): {not_opened}")
    if resets:
        detail.append("streams reset: " + counts_line(resets))
    if statuses:
        detail.append("replies: " + counts_line(statuses))
    detail.append("connections: " + counts_line(ends))
    return "\n".join(lines + ["; ".join(detail)])


def sum_counts(dicts):
    total = {}
    for d in dicts:
        for k, v in d.items():
            total[k] = total.get(k, 0) + v
    return total


def counts_line(counts):
    return ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))


def unacknowledged(writer):
    """Bytes written that the peer's kernel has not acknowledged yet."""
    sock = writer.get_extra_info("socket")
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


async def burst(client, streams, body, deadline):
    """Sends `streams` complete POST /start requests at once and leaves as soon as the
    server's kernel has them all, without reading a reply."""
    if not await client.open():
        return 0
    sent = 0
    for _ in range(streams):
        try:
            sid = client.conn.get_next_available_stream_id()
            client.conn.send_headers(sid, client.headers())
            client.conn.send_data(sid, body, end_stream=True)
            sent += 1
        except h2.exceptions.ProtocolError:  # over the server's advertised stream limit, or its window
            break
    if await client.flush(deadline):
        try:
            while not client.ended and unacknowledged(client.writer) > 0 and time.monotonic() < deadline:
                await asyncio.sleep(0.005)
        except (OSError, ValueError):  # the connection is gone already
            pass
    client.close()
    return sent


async def attack_h2_burst(server, args):
    deadline = time.monotonic() + 10
    per = args.burst_per_connection
    count = -(-args.burst_streams // per)
    clients = [H2Client(server.h2c) for _ in range(count)]
    body = json.dumps({"path": args.start_path, "arg": "--bench"}).encode()
    start = time.monotonic()
    sent = await asyncio.gather(*(burst(c, min(per, args.burst_streams - i * per), body, deadline)
                                  for i, c in enumerate(clients)))
    left_at = time.monotonic()
    server.left_at = left_at
    # The well-behaved client goes on while the server works off what it took.
    await asyncio.sleep(max(0.0, start + args.seconds - time.monotonic()))
    ends = sum_counts({(c.ended or "closed by the client"): 1} for c in clients)
    return (f"{sum(sent)} complete POST /start streams ({len(body)}-byte JSON body naming a "
            f"{os.path.getsize(args.start_path) / MIB:.1f} MiB file) over {len(clients)} connections, "
            f"taken by the server's kernel in {left_at - start:.2f} s; connections: {counts_line(ends)}")


# ---------------------------------------------------------------- the run

ATTACKS = {
    "chunk-ext": ("POST /start, chunked, then '1;' and chunk-extension bytes, never a CRLF", attack_chunk_extension),
    "trailers": ("a chunked body '2\\r\\n{}\\r\\n0\\r\\n', then trailer lines, never an empty one", attack_trailers),
    "h2-bodies": ("HTTP/2 POST /start streams whose bodies (just under 1 MiB) never end", attack_h2_bodies),
    "tricklers": ("request heads with Content-Length: 1000000, then one byte now and then", attack_tricklers),
    "h2-burst": ("HTTP/2 POST /start streams (complete, valid), sent at once; the connections then close",
                 attack_h2_burst),
}


class Server:
    def __init__(self, text):
        name, http1, h2c, pid = text.split(":")
        self.name, self.http1, self.h2c, self.pid = name, int(http1), int(h2c), int(pid)
        self.held = []
        self.left_at = None

    def hold_until_measured(self, *things):
        """Keeps the attack's connections as they are until the well-behaved client is done."""
        self.held += things

    def release(self):
        for thing in self.held:
            if isinstance(thing, H2Client):
                thing.close()
            else:
                abandon(thing)
        self.held = []


def ping_figures(result):
    pings, new = result["pings"], result["new"]
    lat = pings["latencies"]
    failed = sum(pings["failures"].values())
    worst = max(lat) if lat else float("nan")
    row = f"{percentile(lat, 0.5):>8.2f}{percentile(lat, 0.99):>9.2f}{worst:>9.1f}{len(lat):>6}{failed:>7}"
    if new["answered"]:
        first = f"{statistics.median(new['answered']):.1f} ms"
        if len(new["answered"]) > 1:
            first += f" (worst {max(new['answered']):.1f})"
    else:
        first = "never"
    row += f"  {len(new['answered'])}/{len(new['answered']) + len(new['failed'])} answered, {first}"
    notes = []
    if pings["failures"]:
        notes.append("well-behaved pings failed: " + counts_line(pings["failures"]))
    if new["failed"]:
        kinds = {}
        for kind, seconds in new["failed"]:
            kinds.setdefault(kind, []).append(seconds)
        notes.append("new client: " + ", ".join(
            f"{k} after {min(v):.1f}-{max(v):.1f} s: {len(v)}" if k != "timed out" else
            f"no answer within {NEW_CLIENT_TIMEOUT:g} s: {len(v)}" for k, v in kinds.items()))
    if pings["connections"] > 1:
        notes.append(f"the well-behaved client needed {pings['connections']} connections")
    return row, notes


HEADER = (f"{'':<8}{'RSS MiB: before':>16}{'peak':>8}{'after':>8}   {'ping ms: p50':>12}{'p99':>9}{'max':>9}{'ok':>6}{'failed':>7}"
          "  new client")


async def run_attack(server, key, args):
    _, attack = ATTACKS[key]
    before = rss_kib(server.pid)
    sampler = Sampler(server.pid)
    sampler.start()
    window = args.seconds + 2
    helper = WellBehaved(server.http1, window, skip=0.4)
    await asyncio.sleep(0.5)  # the well-behaved client is connected, and its connection the older one
    summary = await attack(server, args)
    result = await helper.result()
    peak = sampler.stop()
    busy = None
    if server.left_at is not None:
        busy = sampler.busy_after(server.left_at, os.sysconf("SC_CLK_TCK"))
        server.left_at = None
    server.release()
    await asyncio.sleep(SETTLE)
    after = rss_kib(server.pid)
    row, notes = ping_figures(result)
    print(f"{server.name:<8}{before / 1024:>16.1f}{peak / 1024:>8.1f}{after / 1024:>8.1f}   {row}", flush=True)
    for line in summary.split("\n"):
        print(f"{'':<10}{line}")
    if busy is not None:
        print(f"{'':<10}server busy (over 20% of a core) until {busy[0]:.1f} s after the clients left, "
              f"{busy[1]:.1f} CPU s in the {busy[2]:.0f} s watched")
    for note in notes:
        print(f"{'':<10}{note}")
    return {"growth": (peak - before) / 1024, "p99": percentile(result["pings"]["latencies"], 0.99),
            "failed": sum(result["pings"]["failures"].values())}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", nargs="*")
    parser.add_argument("--attacks", default=",".join(ATTACKS))
    parser.add_argument("--seconds", type=float, default=15, help="each attack's time bound")
    parser.add_argument("--mib", type=int, default=100, help="chunk-extension and trailer bytes")
    parser.add_argument("--h2-connections", type=int, default=8)
    parser.add_argument("--h2-streams", type=int, default=100)
    parser.add_argument("--tricklers", type=int, default=300)
    parser.add_argument("--trickle-every", type=float, default=2.0)
    parser.add_argument("--burst-streams", type=int, default=3000)
    parser.add_argument("--burst-per-connection", type=int, default=100)
    parser.add_argument("--start-path", default="/nonexistent")
    parser.add_argument("--notes", action="append", default=[])
    parser.add_argument("--baseline", action="store_true", help="print the notes, the legend and an unloaded run")
    parser.add_argument("--results", help="a file the figures of each attack are appended to")
    parser.add_argument("--summary", help="print the ratios of the two servers named, from this results file")
    parser.add_argument("--well-behaved", nargs=3, metavar=("PORT", "SECONDS", "SKIP"))
    args = parser.parse_args()
    if args.well_behaved:
        port, seconds, skip = args.well_behaved
        print(json.dumps(await well_behaved(int(port), float(seconds), float(skip))))
        return

    if args.summary:
        summary(args.summary, args.servers)
        return
    servers = [Server(s) for s in args.servers]
    if args.baseline:
        for note in args.notes:
            print(note)
        print(f"""
RSS MiB: all the server's processes, before the attack, at its peak during the attack, and {SETTLE:g} s after
  the attack's connections were dropped. Every attack meets freshly started servers.
ping ms: a well-behaved client's GET /ping every {WELL_BEHAVED_EVERY * 1000:.0f} ms on a keep-alive connection (a new one whenever
  the server closed it) while the attack runs and 2 s beyond: p50, p99 and max of the answered ones;
  ok: answered; failed: no answer within {PING_TIMEOUT:g} s, or the connection closed.
new client: GET /ping on a new connection once a second: answered / tried, median time (worst).
Each attack lasts {args.seconds:g} s at most; its clients connect from {HEAVY_SOURCE}.
""")
        print("unloaded")
        print(HEADER)
        for server in servers:
            result = await WellBehaved(server.http1, 5).result()
            row, notes = ping_figures(result)
            print(f"{server.name:<8}{rss_kib(server.pid) / 1024:>16.1f}{'':>16}   {row}", flush=True)
            for note in notes:
                print(f"{'':<10}{note}")
    for key in [k for k in args.attacks.split(",") if k]:
        print(f"\n{key}: {ATTACKS[key][0]}")
        print(HEADER)
        for server in servers:
            figures = await run_attack(server, key, args)
            if args.results:
                with open(args.results, "a") as f:
                    f.write(json.dumps({"attack": key, "server": server.name, **figures}) + "\n")


def summary(path, names):
    """The first server's figures against the second's, per attack, from the results file."""
    rows = {}
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            rows.setdefault(r["attack"], {})[r["server"]] = r
    hub, peer = names
    print(f"\n{hub} / {peer}, per attack (the p99 ratio only where no ping failed: a p99 of the few answered says little)")
    print(f"{'':<12}{'RSS growth to the peak, MiB':>30}{'well-behaved p99, ms':>30}{'failed pings':>16}")
    for key, servers in rows.items():
        if hub not in servers or peer not in servers:
            continue
        a, b = servers[hub], servers[peer]
        growth = f"{a['growth']:+.1f} / {b['growth']:+.1f}"
        if b["growth"] >= 1:
            growth += f" ({a['growth'] / b['growth']:.1f}x)"
        p99 = f"{a['p99']:.2f} / {b['p99']:.2f}"
        if b["p99"] > 0 and a["failed"] == 0 and b["failed"] == 0:
            p99 += f" ({a['p99'] / b['p99']:.2f}x)"
        print(f"{key:<12}{growth:>30}{p99:>30}{a['failed']:>8} / {b['failed']:<6}")


if __name__ == "__main__":
    asyncio.run(main())
