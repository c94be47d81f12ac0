#!/usr/bin/python3
"""Hostile local clients against running servers, and a well-behaved one, for bench/attacks/attacks.sh.

  attack_clients.py [options] --attacks NAME,... SERVER...   (SERVER: name:http1_port:h2c_port:pid)
  attack_clients.py --expand NAME,...                        the attacks that names and groups stand for
  attack_clients.py --summary RESULTS FIRST SECOND
Needs helper/tests on PYTHONPATH (the tests' clients and /proc readers, hubtest).

With --baseline, first the notes, the legend and GET /ping alone against
each server. Then each attack named, against each server in turn. During an
attack a well-behaved client, in a process of its own, sends GET /ping every
20 ms on a keep-alive connection (a new one whenever the server closed it) and
once a second on a new connection (the "new client"). Prints, per attack and
server, the RSS, threads and descriptors of the server's processes (the pid
and its children) before, at peak during the attack and after it, the
well-behaved client's p50, p99 and max latency, the new client's time, and
what became of the attack's connections; with --results, appends the figures
to that file, from which --summary prints the first server's against the
second's. Attacks on a route only the hub has run against the first server
alone. Every attack is bounded in time and size. Heavy clients connect from
127.0.0.2.
"""
import argparse
import asyncio
import fcntl
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import termios
import threading
import time

from procstat import percentile, rss_kib, server_pids
import h2_raw
from hubtest import clients as hubclients
from hubtest import processes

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


def threads_and_descriptors(pid):
    """Threads and open descriptors of the server's processes (the pid and its children)."""
    threads = descriptors = 0
    for p in server_pids(pid):
        found = processes.figures(p)
        threads += found.get("Threads", 0)
        descriptors += found.get("fds", 0)
    return threads, descriptors


def tcp_sockets():
    """(local port, remote address, remote port, state, bytes not yet sent, inode) of every
    IPv4 socket of this network namespace."""
    rows = []
    try:
        with open("/proc/net/tcp") as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return rows
    for line in lines:
        fields = line.split()
        local, remote = fields[1].split(":"), fields[2].split(":")
        rows.append((int(local[1], 16), remote[0], int(remote[1], 16), fields[3], int(fields[4].split(":")[0], 16),
                     int(fields[9])))
    return rows


def socket_inodes(pid):
    """Inodes of the sockets the server's processes hold: those it accepted."""
    inodes = set()
    for p in server_pids(pid):
        try:
            names = os.listdir(f"/proc/{p}/fd")
        except OSError:
            continue
        for name in names:
            try:
                link = os.readlink(f"/proc/{p}/fd/{name}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(int(link[8:-1]))
    return inodes


HEAVY_HEX = "0200007F"  # 127.0.0.2 as /proc/net/tcp writes it
ESTABLISHED = "01"


def program_processes(root, image):
    """Live processes below `root` (by parent chain), and live processes anywhere that run
    the file `image`: a program's own children pass to init once it ends."""
    parents, running = {}, 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        found = processes.state(int(name))
        if found is None or found[0] in ("Z", "X"):
            continue
        parents[int(name)] = found[1]
        if processes.image(int(name)) == image:
            running += 1
    below = 0
    for pid in parents:
        p, seen = parents.get(pid), 0
        while p is not None and p > 1 and seen < 64:
            if p == root:
                below += 1
                break
            p, seen = parents.get(p), seen + 1
    return below, running


class Sampler(threading.Thread):
    """RSS, CPU, threads and descriptors of a server every 50 ms, from start() to stop();
    with `ports`, the sockets on them every 250 ms; with `image`, the processes of that
    program every 200 ms."""

    def __init__(self, pid, ports=(), image=None):
        super().__init__(daemon=True)
        self.pid, self.peak, self.samples = pid, 0, []  # samples: (monotonic, cpu ticks)
        self.peak_threads = self.peak_descriptors = 0
        self.ports, self.image = set(ports), image
        # (monotonic, established on the ports, of them held by the server, {heavy client port: (state, unsent)})
        self.sockets = []
        self.programs = []  # (monotonic, live below the server, live running the image)
        self.done = threading.Event()

    def run(self):
        at = 0
        while not self.done.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            self.samples.append((time.monotonic(), cpu_ticks(self.pid)))
            threads, descriptors = threads_and_descriptors(self.pid)
            self.peak_threads = max(self.peak_threads, threads)
            self.peak_descriptors = max(self.peak_descriptors, descriptors)
            if self.ports and at % 5 == 0:
                self.sockets.append(self.socket_snapshot())
            if self.image and at % 4 == 0:
                self.programs.append((time.monotonic(), *program_processes(self.pid, self.image)))
            at += 1
            self.done.wait(0.05)

    def socket_snapshot(self):
        established, held, heavy = 0, 0, {}
        inodes = socket_inodes(self.pid)
        for local_port, remote, remote_port, state, unsent, inode in tcp_sockets():
            if local_port not in self.ports:
                continue
            if state == ESTABLISHED:
                established += 1
                held += inode in inodes
            if remote == HEAVY_HEX:
                heavy[remote_port] = (state, unsent)
        return time.monotonic(), established, held, heavy

    def stop(self):
        self.done.set()
        self.join()
        return self.peak

    def cpu_seconds(self, start, end, hz):
        """CPU seconds the server used from `start` to `end` (monotonic), per second."""
        points = [(t, c) for t, c in self.samples if start <= t <= end]
        if len(points) < 2 or points[-1][0] <= points[0][0]:
            return float("nan")
        return (points[-1][1] - points[0][1]) / hz / (points[-1][0] - points[0][0])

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


# ---------------------------------------------------------------- HTTP/2 sessions that end at once

def early_ends(authority):
    """Preface, then what makes a server end the session before any request is served."""
    ping = h2_raw.frame(h2_raw.PING, 0, 0, b"\0" * 8)
    get = h2_raw.request(1, "GET", "/ping", authority)
    return {
        "PING first": h2_raw.PREFACE + ping,
        "HEADERS first": h2_raw.PREFACE + get,
        "WINDOW_UPDATE first": h2_raw.PREFACE + h2_raw.window_update(0, 1000),
        "SETTINGS, GOAWAY": h2_raw.PREFACE + h2_raw.settings() + h2_raw.goaway(0, 0),
        "SETTINGS, GET /ping, GOAWAY": h2_raw.PREFACE + h2_raw.settings() + get + h2_raw.goaway(1, 0),
    }


def alive(pid):
    found = processes.state(pid)
    return found is not None and found[0] not in ("Z", "X")


def h2load_figures(text):
    """succeeded, failed and req/s from h2load's report."""
    found = {}
    for line in text.splitlines():
        if line.startswith("requests:"):
            words = line.replace(",", "").split()
            for i, w in enumerate(words):
                if w in ("succeeded", "failed", "errored", "timeout") and i > 0:
                    found[w] = int(words[i - 1])
        elif line.startswith("finished in"):
            found["req/s"] = float(line.split(",")[1].split()[0])
    return found


async def attack_h2_early_end(server, args):
    seconds = args.seconds
    deadline = time.monotonic() + seconds
    load = await asyncio.create_subprocess_exec(
        "h2load", "-c", "16", "-m", "4", "-D", f"{seconds:g}", f"http://127.0.0.1:{server.h2c}/ping",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    variants = list(early_ends(f"127.0.0.1:{server.h2c}").items())
    outcomes = {}  # (variant, how the client left): {ending: connections}
    died = []
    counter = iter(range(args.early_connections))

    async def watch():
        start = time.monotonic()
        while time.monotonic() < deadline and not died:
            if not alive(server.pid):
                died.append(time.monotonic() - start)
            await asyncio.sleep(0.1)

    async def worker():
        for i in counter:
            if time.monotonic() >= deadline or died:
                return
            name, data = variants[i % len(variants)]
            waits = (i // len(variants)) % 2 == 0
            c = h2_raw.RawH2(server.h2c, HEAVY_SOURCE)
            if await c.open():
                c.start_reader()
                c.write(data)
                if waits:
                    await c.wait_closed(min(0.5, deadline - time.monotonic()))
                else:
                    await asyncio.sleep(0)
            key = (name, "waited for the server's close" if waits else "reset at once")
            ending = c.ending() if waits else (f"GOAWAY {c.goaway[1]} seen" if c.goaway else "left")
            counts = outcomes.setdefault(key, {})
            counts[ending] = counts.get(ending, 0) + 1
            c.close()

    watcher = asyncio.ensure_future(watch())
    await asyncio.gather(*(worker() for _ in range(args.early_workers)))
    await watcher
    if died and load.returncode is None:
        load.kill()
    out = (await load.communicate())[0].decode(errors="replace")
    load_figures = h2load_figures(out)
    took = time.monotonic() - (deadline - seconds)
    total = sum(sum(c.values()) for c in outcomes.values())
    state = f"the server died {died[0]:.1f} s in" if died else \
        ("the server is alive" if alive(server.pid) else "the server died after the attack")
    lines = [f"{total} connections in {took:.1f} s ({args.early_workers} at a time), {state}; "
             f"h2load beside (16 connections, 4 streams each, GET /ping, {seconds:g} s): "
             + (", ".join(f"{k} {v:.0f}" for k, v in load_figures.items()) or "no report")]
    for (name, how), counts in outcomes.items():
        lines.append(f"  {name} ({how}): {counts_line(counts)}")
    server.alive_after = alive(server.pid)
    return "\n".join(lines)


# ---------------------------------------------------------------- clients that stop reading

# The sample program's "long" mode writes one line of 20,000 bytes and three short ones:
# 25 runs fill the 100-entry log with about 500 KB.
LONG_RUNS = 25
LOG_BYTES = 500_000


async def fill_log(server, args):
    """Starts the allowed program in its "long" mode until GET /logs returns ~500 KB."""
    if server.name != "hub":
        return None

    def fill():
        conn = hubclients.Http1(server.http1, timeout=10)
        try:
            for i in range(LONG_RUNS):
                body = json.dumps({"path": args.program, "arg": f"long#{i}"})
                reply = conn.request("POST", "/start", headers={"Content-Type": "application/json"}, body=body)
                if reply.status != 200 or reply.body:
                    return f"POST /start answered {reply.status} {reply.body[:200]!r}"
                # The next start would stop this run before it wrote its line.
                end = time.monotonic() + 5
                while conn.request("GET", "/logs").body.count(b"long done") <= i and time.monotonic() < end:
                    time.sleep(0.01)
            end = time.monotonic() + 10
            while time.monotonic() < end:
                size = len(conn.request("GET", "/logs").body)
                if size >= LOG_BYTES:
                    return f"the log holds {size} bytes ({LONG_RUNS} runs of the sample program's long mode)"
                time.sleep(0.1)
            return f"the log holds only {size} bytes"
        finally:
            conn.close()
    return await asyncio.get_running_loop().run_in_executor(None, fill)


def h2_logs_request(authority):
    """Windows so large that only the socket holds the reply back, then GET /logs."""
    return (h2_raw.PREFACE + h2_raw.settings((h2_raw.SETTINGS_INITIAL_WINDOW_SIZE, h2_raw.MAX_WINDOW))
            + h2_raw.window_update(0, h2_raw.MAX_WINDOW - h2_raw.DEFAULT_WINDOW)
            + h2_raw.request(1, "GET", "/logs", authority))


async def probe(port, started, results):
    """GET /ping on a new connection: (seconds into the attack, what happened, ms)."""
    at = time.monotonic()
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 3)
        await asyncio.wait_for(one_ping(reader, writer, ping_request(port)), 3)
        results.append((at - started, "served", (time.monotonic() - at) * 1000))
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
            asyncio.TimeoutError, IndexError, ValueError) as error:
        results.append((at - started, failure_kind(error) if not isinstance(error, asyncio.IncompleteReadError)
                        else "closed unanswered", None))
    if writer:
        writer.close()


def runs_line(results):
    """'5-19 s: closed unanswered; 20-55 s: served (median 0.4 ms)' from probe results."""
    runs = []
    for at, what, ms in sorted(results):
        if runs and runs[-1][2] == what:
            runs[-1][1] = at
            runs[-1][3].append(ms)
        else:
            runs.append([at, at, what, [ms]])
    parts = []
    for first, last, what, times in runs:
        span = f"{first:.0f}" if round(first) == round(last) else f"{first:.0f}-{last:.0f}"
        extra = f" (median {statistics.median(times):.1f} ms)" if what == "served" else ""
        parts.append(f"{span} s: {what}{extra}")
    return "; ".join(parts)


async def attack_stalled_readers(server, args, http2=True, reset=False):
    loop = asyncio.get_running_loop()
    port = server.h2c if http2 else server.http1
    start = time.monotonic()
    deadline = start + args.seconds
    request = h2_logs_request(f"127.0.0.1:{port}") if http2 else \
        f"GET /logs HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    opened = {}  # client port: seconds into the attack its request was sent
    sent = [0]
    sockets, failed = [], {}
    gate = asyncio.Semaphore(64)

    async def open_one():
        async with gate:
            try:
                sock = await h2_raw.connect_from(port, HEAVY_SOURCE, rcvbuf=args.stall_rcvbuf, mss=args.stall_mss)
            except (OSError, asyncio.TimeoutError) as error:
                failed[failure_kind(error)] = failed.get(failure_kind(error), 0) + 1
                return None
            sockets.append(sock)
            try:
                await asyncio.wait_for(loop.sock_sendall(sock, request), 3)
            except (OSError, asyncio.TimeoutError) as error:
                failed[failure_kind(error)] = failed.get(failure_kind(error), 0) + 1
                return None
            opened[sock.getsockname()[1]] = time.monotonic() - start
            sent[0] += 1
            return sock

    async def wave():
        return [s for s in await asyncio.gather(*(open_one() for _ in range(args.stall_connections))) if s]

    async def reset_later(wave_sockets):
        await asyncio.sleep(args.stall_reset_after)
        for sock in wave_sockets:
            try:
                sock.send(h2_raw.rst_stream(1, 0x8))  # CANCEL
            except OSError:
                pass

    probes, tasks = [], []

    async def probing():
        await asyncio.sleep(max(0.0, start + 5 - time.monotonic()))
        while time.monotonic() < deadline - 1:
            tasks.append(asyncio.ensure_future(probe(server.http1, start, probes)))
            await asyncio.sleep(1.0)

    prober = asyncio.ensure_future(probing())
    waves = args.stall_waves if reset else 1
    for n in range(waves):
        await asyncio.sleep(max(0.0, start + n * args.stall_wave_every - time.monotonic()))
        opened_now = await wave()
        if reset:
            tasks.append(asyncio.ensure_future(reset_later(opened_now)))
    await asyncio.sleep(max(0.0, deadline - time.monotonic()))
    await prober
    await asyncio.gather(*tasks)
    server.hold_until_measured(*sockets)
    return stalled_summary(server, args, start, opened, sent[0], failed, probes, http2, reset)


def stalled_summary(server, args, start, opened, sent, failed, probes, http2, reset):
    snapshots = server.sampler.sockets
    closed_at = {}
    stall = []  # unsent bytes on the server's side of the attack's sockets, 3 s in
    for at, _, _, heavy in snapshots:
        for cport, when in opened.items():
            if cport in closed_at:
                continue
            found = heavy.get(cport)
            if at - start > when + 0.3 and (found is None or found[0] != ESTABLISHED):
                closed_at[cport] = at - start - when
        if not stall and at - start >= 3:
            stall = [heavy[c][1] for c in opened if c in heavy]
    peak = max((e for _, e, _, _ in snapshots), default=0)
    peak_held = max((h for _, _, h, _ in snapshots), default=0)
    over = sum(1 for _, _, h, _ in snapshots if h > args.cap)
    timeline = []
    for mark in range(0, int(args.seconds) + 1, 5):
        near = [(e, h) for at, e, h, _ in snapshots if abs(at - start - mark) < 0.26]
        if near:
            timeline.append(f"{mark}: {near[0][0]}" + (f" ({near[0][1]})" if near[0][1] != near[0][0] else ""))
    what = ("HTTP/2 (windows raised to 2^31-1)" if http2 else "HTTP/1.1") + " GET /logs"
    lines = [f"{sent} connections sent {what} and never read"
             + (f" ({sent - len(opened)} of them from a client port used twice)" if sent != len(opened) else "")
             + f" (receive buffers of {args.stall_rcvbuf} bytes and an MSS of {args.stall_mss}, as over Ethernet: "
               f"with the loopback's 64 KiB segments the server's kernel would buffer the whole reply)"
             + (f"; not opened: {counts_line(failed)}" if failed else "")]
    if reset:
        lines[0] += (f"; {args.stall_waves} waves of {args.stall_connections}, {args.stall_wave_every:g} s apart, "
                     f"each resetting its streams (CANCEL) {args.stall_reset_after:g} s after its request")
    if stall:
        lines.append(f"server's side, 3 s in: {sum(1 for b in stall if b)} of {len(stall)} sockets with unsent "
                     f"bytes (median {statistics.median(stall) / 1024:.0f} KiB)")
    if closed_at:
        times = sorted(closed_at.values())
        lines.append(f"closed by the server: {len(times)} of {len(opened)}, {times[0]:.1f}-{times[-1]:.1f} s after "
                     f"their request (median {statistics.median(times):.1f} s)")
    else:
        lines.append(f"closed by the server: none of {len(opened)}")
    lines.append(f"established on the server's ports, every 250 ms: max {peak}, of them accepted (held by the server's "
                 f"processes) max {peak_held}, over {args.cap} in {over} of {len(snapshots)} readings; at s: "
                 + ", ".join(timeline) + " (accepted, where fewer)")
    lines.append("new client probes, s into the attack: " + (runs_line(probes) or "none"))
    return "\n".join(lines)


# ---------------------------------------------------------------- large header blocks

BIG_FIELD = 44_500


def big_head_block(authority):
    """Four fields of 44,500 characters that Huffman codes in 5 bits each: about 111 KB on
    the wire (HEADERS and 6 CONTINUATION frames), 178 KB as a server counts a head."""
    value = ("aeiost0123" * (BIG_FIELD // 10 + 1))[:BIG_FIELD]
    return h2_raw.header_block([(":method", "POST"), (":scheme", "http"), (":path", "/" + value[1:]),
                                (":authority", authority + value[len(authority):]),
                                ("content-type", value), ("sec-fetch-site", value)])


async def big_heads(server, block, streams, deadline, opened, connections):
    """Keeps `streams` streams with big heads open on one connection (a new one whenever the
    server closed the last) until the time is up; every 10 s one body byte on each stream
    still open, and new streams for those answered. Appends each connection to `connections`."""
    while time.monotonic() < deadline:
        c = h2_raw.RawH2(server.h2c, HEAVY_SOURCE)
        connections.append(c)
        if not await c.open():
            await asyncio.sleep(0.05)
            continue
        c.start_reader()
        c.write(h2_raw.PREFACE + h2_raw.settings())
        next_id, live = 1, []
        while time.monotonic() < deadline and not c.closed:
            live = [s for s in live if s not in c.answered]
            for s in live:  # so that no stream waits past a request timeout
                c.write(h2_raw.frame(h2_raw.DATA, 0, s, b" "))
            while len(live) < streams and time.monotonic() < deadline and not c.closed:
                frames, _ = h2_raw.header_frames(next_id, block)
                live.append(next_id)
                next_id += 2
                opened[0] += 1
                if not await c.send(frames, deadline):
                    break
            wake = min(time.monotonic() + 10.0, deadline)
            while time.monotonic() < wake and not c.closed:
                await asyncio.sleep(0.05)
        if not c.closed:
            return
        c.close()


async def attack_h2_big_heads(server, args, connections):
    deadline = time.monotonic() + args.seconds
    block = big_head_block(f"127.0.0.1:{server.h2c}")
    _, pieces = h2_raw.header_frames(1, block)
    opened, clients = [0], []
    await asyncio.gather(*(big_heads(server, block, args.big_streams, deadline, opened, clients)
                           for _ in range(connections)))
    server.hold_until_measured(*clients)
    statuses = sum_counts(c.statuses for c in clients)
    resets = sum_counts(c.resets for c in clients)
    ends = sum_counts({c.ending(): 1} for c in clients)
    lines = [f"{opened[0]} streams over {connections} connections at a time ({len(clients)} in all: a new one "
             f"whenever the server closed one), {args.big_streams} open at a time on each (answered ones replaced "
             f"every 10 s), each a {len(block) / 1000:.0f} KB head block in HEADERS + {pieces - 1} CONTINUATION "
             f"frames (4 fields of {BIG_FIELD} characters, Huffman-coded), never ended, a DATA byte every 10 s"]
    detail = []
    if statuses:
        detail.append("replies: " + counts_line(statuses))
    if resets:
        detail.append("streams reset: " + counts_line(resets))
    detail.append("connections: " + counts_line(ends))
    return "\n".join(lines + ["; ".join(detail)])


# ---------------------------------------------------------------- floods of frames without payload

FLOODS = {
    "window": ("WINDOW_UPDATE +1 on the connection", lambda authority: (b"", h2_raw.window_update(0, 1))),
    "data": ("empty DATA frames on an open POST /start stream",
             lambda authority: (h2_raw.request(1, "POST", "/start", authority, end_stream=False,
                                               extra=(("content-type", "application/json"),)),
                                h2_raw.frame(h2_raw.DATA, 0, 1))),
    "unknown": ("frames of an unknown type (0xfa) with 16 KiB payloads",
                lambda authority: (b"", h2_raw.frame(0xFA, 0, 0, b"u" * h2_raw.MAX_FRAME))),
}


async def flood(server, first, piece, deadline, connections):
    """Floods on one connection after another until the time is up: a new one whenever the
    server closed the last. Appends each connection to `connections`."""
    chunk = piece * max(1, 262144 // len(piece))
    while time.monotonic() < deadline:
        c = h2_raw.RawH2(server.h2c, HEAVY_SOURCE)
        connections.append(c)
        c.opened_at = time.monotonic()
        if not await c.open():
            await asyncio.sleep(0.05)
            continue
        c.start_reader()
        c.write(h2_raw.PREFACE + h2_raw.settings() + first)
        while time.monotonic() < deadline and not c.closed and await c.send(chunk, deadline):
            pass
        await c.wait_closed(min(0.5, deadline - time.monotonic()))
        if time.monotonic() < deadline:
            c.close()


async def attack_h2_flood(server, args, kind, flooders):
    what, make = FLOODS[kind]
    first, piece = make(f"127.0.0.1:{server.h2c}")
    start = time.monotonic()
    deadline = start + args.seconds
    connections = []
    await asyncio.gather(*(flood(server, first, piece, deadline, connections) for _ in range(flooders)))
    end = time.monotonic()
    server.hold_until_measured(*connections)
    cpu = server.sampler.cpu_seconds(start, end, os.sysconf("SC_CLK_TCK"))
    sent = sum(max(0, c.bytes_sent - len(h2_raw.PREFACE) - len(first) - 9) for c in connections)
    lines = [f"{what}, from {flooders} connection{'s' if flooders > 1 else ''} at a time for {args.seconds:g} s "
             f"(a new one whenever the server closed one): {len(connections)} connections, {sent // len(piece)} "
             f"frames ({sent / MIB:.0f} MiB) written before the server closed them; server CPU {cpu:.2f} s per s"]
    lines.append("connections: " + counts_line(sum_counts({c.ending(): 1} for c in connections)))
    c = connections[0]
    if c.goaway_at or c.closed_at:
        lines.append("the first: " + ", ".join(
            t for t in (f"GOAWAY {c.goaway[1]} after {c.goaway_at - c.opened_at:.3f} s" if c.goaway_at else "",
                        f"{c.closed} after {c.closed_at - c.opened_at:.3f} s" if c.closed_at else "") if t)
            + f", {max(0, c.bytes_sent - len(h2_raw.PREFACE) - len(first) - 9) // len(piece)} frames taken")
    return "\n".join(lines)


# ---------------------------------------------------------------- programs that leave a child behind

async def attack_start_child(server, args):
    """POST /start of the allowed program in its "child" mode, again and again: each run
    leaves a process that holds its standard error for 3 s."""
    deadline = time.monotonic() + args.seconds
    replies = {}

    def starts():
        conn = hubclients.Http1(server.http1, timeout=10)
        done = 0
        try:
            for i in range(args.child_starts):
                if time.monotonic() >= deadline:
                    break
                body = json.dumps({"path": args.program, "arg": f"child#{i}"})
                reply = conn.request("POST", "/start", headers={"Content-Type": "application/json"}, body=body)
                key = f"{reply.status}" + (f" {reply.body[:80].decode(errors='replace')}" if reply.body else "")
                replies[key] = replies.get(key, 0) + 1
                done += 1
                # The next start would stop this child before it started its own: wait for that one.
                seen = time.monotonic() + 1
                while not processes.pids_running(f"orphan#{i}") and time.monotonic() < min(seen, deadline):
                    time.sleep(0.002)
        finally:
            conn.close()
        return done

    start = time.monotonic()
    done = await asyncio.get_running_loop().run_in_executor(None, starts)
    took = time.monotonic() - start
    server.starts_ended = time.monotonic()
    await asyncio.sleep(max(0.0, min(2.0, deadline - time.monotonic())))
    return (f"{done} POST /start of the allowed program in 'child' mode in {took:.1f} s, each once the "
            f"child's own child was running; replies: {counts_line(replies)}")


# ---------------------------------------------------------------- the run

class Attack:
    """One named attack: what it does, its coroutine (server, args), and what the run
    watches and prepares for it."""

    def __init__(self, text, run, seconds=None, hub_only=False, sockets=False, programs=False, prepare=None):
        self.text, self.run, self.seconds, self.hub_only = text, run, seconds, hub_only
        self.sockets, self.programs, self.prepare = sockets, programs, prepare


def flood_attack(kind, connections):
    return Attack(f"HTTP/2 {FLOODS[kind][0]}, without end, {connections} connection{'s' if connections > 1 else ''}",
                  lambda server, args: attack_h2_flood(server, args, kind, connections), seconds=10)


def stalled_attack(text, http2, reset, seconds):
    return Attack(text, lambda server, args: attack_stalled_readers(server, args, http2, reset),
                  seconds=seconds, sockets=True, prepare=fill_log)


ATTACKS = {
    "chunk-ext": Attack("POST /start, chunked, then '1;' and chunk-extension bytes, never a CRLF",
                        attack_chunk_extension),
    "trailers": Attack("a chunked body '2\\r\\n{}\\r\\n0\\r\\n', then trailer lines, never an empty one",
                       attack_trailers),
    "h2-bodies": Attack("HTTP/2 POST /start streams whose bodies (just under 1 MiB) never end", attack_h2_bodies),
    "tricklers": Attack("request heads with Content-Length: 1000000, then one byte now and then", attack_tricklers),
    "h2-burst": Attack("HTTP/2 POST /start streams (complete, valid), sent at once; the connections then close",
                       attack_h2_burst),
    "h2-early-end": Attack("HTTP/2 sessions that the server must end at once (a first frame other than SETTINGS, "
                           "or the client's own GOAWAY), over and over, beside h2load", attack_h2_early_end,
                           seconds=30),
    "stalled-readers-h2": stalled_attack("256 HTTP/2 GET /logs (a ~500 KB log) that are never read", True, False, 56),
    "stalled-readers-h1": stalled_attack("256 HTTP/1.1 GET /logs (a ~500 KB log) that are never read",
                                         False, False, 56),
    "stalled-readers-reset": stalled_attack("HTTP/2 GET /logs never read, whose streams are reset once the "
                                            "server's write stalled; new waves of them", True, True, 30),
    "h2-big-heads-8": Attack("HTTP/2 header blocks of 180 KB (HEADERS + CONTINUATION), never ended, 8 connections",
                             lambda server, args: attack_h2_big_heads(server, args, 8), seconds=25),
    "h2-big-heads-48": Attack("HTTP/2 header blocks of 180 KB (HEADERS + CONTINUATION), never ended, 48 connections",
                              lambda server, args: attack_h2_big_heads(server, args, 48), seconds=25),
    **{f"h2-flood-{kind}-{n}": flood_attack(kind, n) for kind in FLOODS for n in (1, 2)},
    "start-child": Attack("POST /start of the allowed program in 'child' mode (it leaves a process holding its "
                          "standard error), again and again", attack_start_child, seconds=15, hub_only=True,
                          programs=True),
}
GROUPS = {
    "default": ["chunk-ext", "trailers", "h2-bodies", "tricklers", "h2-burst", "h2-early-end", "h2-big-heads-48",
                "h2-flood-window-2", "h2-flood-data-2", "h2-flood-unknown-2", "start-child"],
    "stalled-readers": ["stalled-readers-h2", "stalled-readers-h1", "stalled-readers-reset"],
    "h2-big-heads": ["h2-big-heads-8", "h2-big-heads-48"],
    "h2-floods": [k for k in ATTACKS if k.startswith("h2-flood-")],
    "all": list(ATTACKS),
}


def expand(names):
    """Attack names, with each group's members in its place; an unknown name is an error."""
    out = []
    for name in [n for n in names.split(",") if n]:
        for key in GROUPS.get(name, [name]):
            if key not in ATTACKS:
                raise SystemExit(f"unknown attack: {key} (attacks: {', '.join(ATTACKS)}; groups: {', '.join(GROUPS)})")
            if key not in out:
                out.append(key)
    return out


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
            if isinstance(thing, (H2Client, h2_raw.RawH2)):
                thing.close()
            elif isinstance(thing, socket.socket):
                h2_raw.abort_socket(thing)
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
    attack = ATTACKS[key]
    args = argparse.Namespace(**vars(args))
    args.seconds = attack.seconds or args.seconds
    prepared = await attack.prepare(server, args) if attack.prepare else None
    before = rss_kib(server.pid)
    threads_before, descriptors_before = threads_and_descriptors(server.pid)
    sampler = Sampler(server.pid, ports={server.http1, server.h2c} if attack.sockets else (),
                      image=args.program if attack.programs else None)
    programs_before = program_processes(server.pid, args.program) if attack.programs else None
    server.sampler = sampler
    sampler.start()
    window = args.seconds + 2
    helper = WellBehaved(server.http1, window, skip=0.4)
    await asyncio.sleep(0.5)  # the well-behaved client is connected, and its connection the older one
    summary = await attack.run(server, args)
    result = await helper.result()
    peak = sampler.stop()
    busy = None
    if server.left_at is not None:
        busy = sampler.busy_after(server.left_at, os.sysconf("SC_CLK_TCK"))
        server.left_at = None
    server.release()
    await asyncio.sleep(SETTLE)
    after = rss_kib(server.pid)
    threads_after, descriptors_after = threads_and_descriptors(server.pid)
    row, notes = ping_figures(result)
    print(f"{server.name:<8}{before / 1024:>16.1f}{peak / 1024:>8.1f}{after / 1024:>8.1f}   {row}", flush=True)
    if prepared:
        print(f"{'':<10}before: {prepared}")
    for line in summary.split("\n"):
        print(f"{'':<10}{line}")
    print(f"{'':<10}threads before/peak/after: {threads_before}/{sampler.peak_threads}/{threads_after}; "
          f"descriptors: {descriptors_before}/{sampler.peak_descriptors}/{descriptors_after}")
    if attack.programs:
        below = [b for _, b, _ in sampler.programs] or [0]
        running = [r for _, _, r in sampler.programs] or [0]
        now = program_processes(server.pid, args.program)
        print(f"{'':<10}live processes below the server (parent chain) before/peak/after: "
              f"{programs_before[0]}/{max(below)}/{now[0]}; running the allowed program (any parent): "
              f"{programs_before[1]}/{max(running)}/{now[1]}")
    if busy is not None:
        print(f"{'':<10}server busy (over 20% of a core) until {busy[0]:.1f} s after the clients left, "
              f"{busy[1]:.1f} CPU s in the {busy[2]:.0f} s watched")
    for note in notes:
        print(f"{'':<10}{note}")
    if not alive(server.pid):
        print(f"{'':<10}the server is gone")
    return {"growth": (peak - before) / 1024, "p99": percentile(result["pings"]["latencies"], 0.99),
            "p50": percentile(result["pings"]["latencies"], 0.5),
            "failed": sum(result["pings"]["failures"].values()), "alive": alive(server.pid),
            "threads": sampler.peak_threads - threads_before}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", nargs="*")
    parser.add_argument("--attacks", default="default", help="attacks and groups, comma-separated")
    parser.add_argument("--expand", help="print the attacks these names and groups stand for, one a line")
    parser.add_argument("--seconds", type=float, default=15, help="the time bound of attacks that have none of their own")
    parser.add_argument("--mib", type=int, default=100, help="chunk-extension and trailer bytes")
    parser.add_argument("--h2-connections", type=int, default=8)
    parser.add_argument("--h2-streams", type=int, default=100)
    parser.add_argument("--tricklers", type=int, default=300)
    parser.add_argument("--trickle-every", type=float, default=2.0)
    parser.add_argument("--burst-streams", type=int, default=3000)
    parser.add_argument("--burst-per-connection", type=int, default=100)
    parser.add_argument("--early-workers", type=int, default=32, help="h2-early-end connections at a time")
    parser.add_argument("--early-connections", type=int, default=500000, help="h2-early-end connections at most")
    parser.add_argument("--stall-connections", type=int, default=256)
    parser.add_argument("--cap", type=int, default=256, help="the hub's connection cap, which stalled readers test")
    parser.add_argument("--stall-rcvbuf", type=int, default=4096, help="receive buffer of a stalled reader, bytes")
    parser.add_argument("--stall-mss", type=int, default=1460, help="segment size a stalled reader asks for")
    parser.add_argument("--stall-waves", type=int, default=4, help="stalled-readers-reset: waves of connections")
    parser.add_argument("--stall-wave-every", type=float, default=5.0)
    parser.add_argument("--stall-reset-after", type=float, default=2.0)
    parser.add_argument("--big-streams", type=int, default=100, help="h2-big-heads streams open per connection")
    parser.add_argument("--child-starts", type=int, default=200)
    parser.add_argument("--start-path", default="/nonexistent", help="the file every POST /start of h2-burst names")
    parser.add_argument("--program", default="/nonexistent", help="the allowed program, in the server's folder")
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
    if args.expand is not None:
        print("\n".join(expand(args.expand)))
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
  the attack's connections were dropped. Every attack meets freshly started servers. Threads and
  descriptors: of all the server's processes, the same three times.
ping ms: a well-behaved client's GET /ping every {WELL_BEHAVED_EVERY * 1000:.0f} ms on a keep-alive connection (a new one whenever
  the server closed it) while the attack runs and 2 s beyond: p50, p99 and max of the answered ones;
  ok: answered; failed: no answer within {PING_TIMEOUT:g} s, or the connection closed.
new client: GET /ping on a new connection once a second: answered / tried, median time (worst).
Each attack lasts {args.seconds:g} s at most unless it names its own time; its clients connect from {HEAVY_SOURCE}.
""")
        print("unloaded")
        print(HEADER)
        for server in servers:
            result = await WellBehaved(server.http1, 5).result()
            row, notes = ping_figures(result)
            print(f"{server.name:<8}{rss_kib(server.pid) / 1024:>16.1f}{'':>16}   {row}", flush=True)
            for note in notes:
                print(f"{'':<10}{note}")
    for key in expand(args.attacks):
        attack = ATTACKS[key]
        print(f"\n{key}: {attack.text}" + (f" ({attack.seconds:g} s)" if attack.seconds else ""))
        print(HEADER)
        for server in servers:
            if attack.hub_only and server is not servers[0]:
                print(f"{server.name:<8}(not run: it has no such route)")
                continue
            figures = await run_attack(server, key, args)
            if args.results:
                with open(args.results, "a") as f:
                    f.write(json.dumps({"attack": key, "server": server.name, **figures}) + "\n")


def summary(path, names):
    """The first server's figures against the second's, per attack, from the results file;
    an attack run against the first alone shows its figures only."""
    rows = {}
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            rows.setdefault(r["attack"], {})[r["server"]] = r
    hub, peer = names
    print(f"\n{hub} / {peer}, per attack (the p99 ratio only where no ping failed: a p99 of the few answered says little;"
          f"\n  threads: growth to the peak; a server that ended during the attack is marked 'gone')")
    print(f"{'':<22}{'RSS growth to the peak, MiB':>28}{'threads':>10}{'p50, ms':>14}{'well-behaved p99, ms':>26}"
          f"{'failed pings':>15}")
    for key, servers in rows.items():
        if hub not in servers:
            continue
        a = servers[hub]
        b = servers.get(peer)
        if b is None:
            print(f"{key:<22}{a['growth']:>+19.1f} / -{'':<6}{a.get('threads', 0):>+6d} / -{a.get('p50', 0):>8.2f} / -"
                  f"{a['p99']:>18.2f} / -{a['failed']:>10} / -" + ("  (gone)" if not a.get("alive", True) else ""))
            continue
        growth = f"{a['growth']:+.1f} / {b['growth']:+.1f}"
        if b["growth"] >= 1:
            growth += f" ({a['growth'] / b['growth']:.1f}x)"
        threads = f"{a.get('threads', 0):+d} / {b.get('threads', 0):+d}"
        p50 = f"{a.get('p50', 0):.2f} / {b.get('p50', 0):.2f}"
        p99 = f"{a['p99']:.2f} / {b['p99']:.2f}"
        if b["p99"] > 0 and a["failed"] == 0 and b["failed"] == 0:
            p99 += f" ({a['p99'] / b['p99']:.2f}x)"
        gone = [n for n, r in ((hub, a), (peer, b)) if not r.get("alive", True)]
        print(f"{key:<22}{growth:>28}{threads:>10}{p50:>14}{p99:>26}{a['failed']:>9} / {b['failed']:<4}"
              + (f"  ({', '.join(gone)} gone)" if gone else ""))


if __name__ == "__main__":
    asyncio.run(main())
