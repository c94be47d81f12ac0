#!/usr/bin/python3
"""Concurrent start, stop, logs and ping requests against the foreground hub
(hub_devserver), meant for its ThreadSanitizer build.

  stress_hub.py --devserver PATH --bin-dir DIR [--clients N] [--requests N] [--seconds S]

Dozens of clients, half on HTTP/1.1 keep-alive connections and half on h2c
connections with several streams in flight, send a random mix of requests
while the sample program runs in "flood" mode (it writes lines as fast as it
can). Clients pause a little between requests so that programs live long
enough to flood; a few leave before their reply (an HTTP/1.1 start body cut
off halfway, an h2c connection closed with streams open). Every start asks for
a unique argument, so the programs of this run can be told from any other
process on the machine.

Checked while the requests run:
  - every request gets its route's status, Content-Type and body form, or,
    for route work (start, stop, logs) over the server's bound on work in
    flight, its answer to that: 503 with its text, or on h2c the stream
    refused (REFUSED_STREAM); those are counted apart;
  - every log text is made of at most 100 well-formed entries.
Checked afterwards:
  - at most one program of this run is alive, none is left as a zombie, and
    after a stop none exists at all;
  - the log settles at exactly 100 well-formed entries;
  - one more program alone writes well over 100 lines; after its stop the
    settled log is its last 100 lines, in sequence, none missing;
  - the server holds no more descriptors than before the load (no pipe,
    socket or process left open);
  - the server still answers over both protocols and is still running;
  - the server wrote no sanitizer report to its standard error (a report
    ends it at once: TSAN_OPTIONS halt_on_error=1 unless set otherwise).
Exit status 0 when everything holds, 1 otherwise. Needs the package hubtest
on the module path: PYTHONPATH=helper/tests."""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from hubtest import processes
from hubtest.clients import H2, Http1, request_once

TEXT_UTF8 = "text/plain; charset=utf-8"
LOG_CAPACITY = 100
NUL_REFUSAL = "nul byte found in provided data"
# The answers to route work over the server's bound on work in flight.
BUSY = "Too many requests in progress; try again later"
REFUSED_STREAM = 0x7
ENTRY = re.compile(r"(flood \d+|argc=2|arg=flood#[\w-]+|%s)\n" % NUL_REFUSAL)
SANITIZER_REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer")


class Failures:
    """Collects failures from every thread; keeps the first few in full."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.count = 0

    def add(self, text):
        with self.lock:
            self.count += 1
            if len(self.items) < 40:
                self.items.append(text)


def parse_log(text):
    """The entries of one log text, or raises ValueError saying what is wrong.
    The text is the entries joined by one line feed; each entry ends with one."""
    if text == "":
        return []
    if not text.endswith("\n"):
        raise ValueError("a non-empty log must end with a line feed")
    parts = text[:-1].split("\n\n")
    entries = [part + "\n" for part in parts]
    for entry in entries:
        if not ENTRY.fullmatch(entry):
            raise ValueError(f"malformed entry {entry!r}")
    if len(entries) > LOG_CAPACITY:
        raise ValueError(f"{len(entries)} entries, at most {LOG_CAPACITY} allowed")
    return entries


def gaps(entries):
    """Where one program's flood lines skip a number. Only meaningful for a
    window that holds the lines of one program alone."""
    numbers = [int(entry[6:-1]) for entry in entries if entry.startswith("flood ")]
    if len(numbers) != len(entries):
        return ["the window holds lines other than flood lines"]
    return [f"flood {a} followed by flood {b}" for a, b in zip(numbers, numbers[1:]) if b != a + 1]


class Run:
    def __init__(self, args):
        self.args = args
        self.program = os.path.join(args.bin_dir, "sample_program")
        with open(self.program, "rb") as f:
            self.digest = hashlib.sha256(f.read()).hexdigest()
        self.tag = f"stress-{os.getpid()}-{int(time.time())}"
        self.failures = Failures()
        self.counts_lock = threading.Lock()
        self.counts = {}
        self.starts = 0
        self.full_logs = 0  # log replies that held 100 entries
        self.highest = -1  # highest flood line number seen
        self.server = None
        self.port = None
        self.stderr_path = None
        self.after_seconds = 0.0
        self.baseline = []
        self.descriptor_counts = (0, 0)

    # -- server ---------------------------------------------------------------

    def start_server(self):
        self.work = tempfile.mkdtemp(prefix="orvani-stress-")
        self.stderr_path = os.path.join(self.work, "server.stderr")
        env = dict(os.environ)
        env.setdefault("TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1 detect_deadlocks=1")
        self.stderr_file = open(self.stderr_path, "wb")
        self.server = subprocess.Popen([self.args.devserver, "--port", "0"], stdout=subprocess.PIPE,
                                       stderr=self.stderr_file, env=env, cwd=self.work)
        line = self.server.stdout.readline().decode()
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            raise RuntimeError(f"the server did not start: {line!r}\n{self.server_stderr()}")
        self.port = int(match.group(1))
        self.authority = f"127.0.0.1:{self.port}"

    def server_stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGKILL)
            self.server.wait()
        if self.server:
            self.server.stdout.close()

    # -- programs of this run ---------------------------------------------------

    def programs(self):
        """(pid, state, parent) of every process whose command line carries this run's tag."""
        found = []
        for pid in processes.pids_running(self.tag):
            state = processes.state(pid)
            if state is not None:
                found.append((pid, *state))
        return found

    def descriptors(self):
        """What the server's open descriptors point at."""
        found = []
        folder = f"/proc/{self.server.pid}/fd"
        for name in os.listdir(folder):
            try:
                found.append(os.readlink(os.path.join(folder, name)))
            except OSError:
                pass
        return sorted(found)

    def leaked_descriptors(self, limit=10.0):
        """Descriptors beyond the baseline once connections and readers are
        gone (closing happens a moment after the client sees the end)."""
        deadline = time.monotonic() + limit
        while True:
            now = self.descriptors()
            if len(now) <= len(self.baseline) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        extra = list(now)
        for target in self.baseline:
            if target in extra:
                extra.remove(target)
        return extra if len(now) > len(self.baseline) else []

    def end_programs(self):
        processes.kill([pid for pid, _, _ in self.programs()])

    # -- requests ---------------------------------------------------------------

    def next_start_body(self):
        with self.counts_lock:
            self.starts += 1
            number = self.starts
        return json.dumps({"path": self.program, "arg": f"flood#{self.tag}-{number}"}).encode()

    def request_for(self, kind):
        if kind == "start":
            return "POST", "/start", {"Content-Type": "application/json"}, self.next_start_body()
        if kind == "nul":
            # A launch failure: its text enters the log while the slot is held.
            body = json.dumps({"path": self.program, "arg": f"flood#{self.tag}\u0000"}).encode()
            return "POST", "/start", {"Content-Type": "application/json"}, body
        if kind == "stop":
            return "POST", "/stop", None, None
        if kind == "logs":
            return "GET", "/logs", None, None
        return "GET", "/ping", None, None

    def check(self, kind, proto, response):
        where = f"{proto} {kind}"
        if response.status == 503 and kind != "ping" and response.body == BUSY.encode():
            self.count(proto, "busy")
            return
        if response.status != 200:
            self.failures.add(f"{where}: status {response.status}, body {response.body[:200]!r}")
            return
        content_type = response.headers.get("content-type")
        expected_type = "text/plain" if kind == "logs" else TEXT_UTF8
        if content_type != expected_type:
            self.failures.add(f"{where}: Content-Type {content_type!r}")
        if kind == "ping" and response.body != self.digest.encode():
            self.failures.add(f"{where}: body {response.body!r}")
        elif kind == "nul" and response.body != NUL_REFUSAL.encode():
            self.failures.add(f"{where}: body {response.body[:300]!r}")
        elif kind in ("start", "stop") and response.body != b"":
            self.failures.add(f"{where}: body {response.body[:300]!r}")
        elif kind == "logs":
            try:
                entries = parse_log(response.body.decode("utf-8"))
                with self.counts_lock:
                    self.full_logs += len(entries) == LOG_CAPACITY
                    for entry in entries:
                        if entry.startswith("flood "):
                            self.highest = max(self.highest, int(entry[6:-1]))
            except (ValueError, UnicodeDecodeError) as error:
                self.failures.add(f"{where}: {error}")

    def count(self, proto, kind):
        with self.counts_lock:
            key = (proto, kind)
            self.counts[key] = self.counts.get(key, 0) + 1

    def pick(self, rng):
        return rng.choices(["logs", "start", "stop", "ping", "nul"], weights=[40, 24, 24, 10, 2])[0]

    def http1_client(self, seed, quota, deadline):
        rng = random.Random(seed)
        conn = None
        done = 0
        while done < quota and time.monotonic() < deadline and self.server.poll() is None:
            kind = self.pick(rng)
            try:
                if conn is None:
                    conn = Http1(self.port, timeout=self.args.request_timeout)
                method, target, headers, body = self.request_for(kind)
                if rng.random() < self.args.abandon:
                    self.abandon_h1(conn, method, target, headers, body)
                    conn.close()
                    conn = None
                    kind = "abandoned"
                else:
                    response = conn.request(method, target, headers=headers, body=body, host=self.authority)
                    self.check(kind, "h1", response)
            except Exception as error:  # noqa: BLE001 - every failure is a finding
                self.failures.add(f"h1 {kind}: {type(error).__name__}: {error}")
                if conn:
                    conn.close()
                conn = None
            self.count("h1", kind)
            done += 1
            time.sleep(rng.uniform(0, 2 * self.args.think))
            if conn is not None and rng.random() < 0.05:  # a new connection now and then
                conn.close()
                conn = None
        if conn:
            conn.close()

    def abandon_h1(self, conn, method, target, headers, body):
        """Sends a request and leaves; a start's body is cut off halfway."""
        lines = [f"{method} {target} HTTP/1.1", f"Host: {self.authority}"]
        lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
        if body is not None:
            lines.append(f"Content-Length: {len(body)}")
            body = body[:len(body) // 2]
        conn.send_raw(("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b""))

    def h2_client(self, seed, quota, deadline):
        rng = random.Random(seed)
        conn = None
        done = 0
        while done < quota and time.monotonic() < deadline and self.server.poll() is None:
            burst = [self.pick(rng) for _ in range(min(rng.randint(1, 6), quota - done))]
            try:
                if conn is None:
                    conn = H2(self.port, timeout=self.args.request_timeout)
                streams = []
                for kind in burst:
                    method, target, headers, body = self.request_for(kind)
                    streams.append((kind, conn.send_request(method, target, headers=headers, body=body,
                                                            authority=self.authority)))
                if rng.random() < self.args.abandon:
                    # Gone before the replies: the route work still runs and
                    # its replies have nowhere to go.
                    conn.close()
                    conn = None
                    burst = ["abandoned"] * len(burst)
                    streams = []
                for kind, stream in streams:
                    response = conn.wait(stream)
                    if conn.reset.get(stream) == REFUSED_STREAM and kind != "ping":
                        self.count("h2", "busy")
                    elif stream in conn.reset:
                        self.failures.add(f"h2 {kind}: stream reset with {conn.reset[stream]}")
                    else:
                        self.check(kind, "h2", response)
            except Exception as error:  # noqa: BLE001
                self.failures.add(f"h2 {'/'.join(burst)}: {type(error).__name__}: {error}")
                if conn:
                    conn.close()
                conn = None
            for kind in burst:
                self.count("h2", kind)
            done += len(burst)
            time.sleep(rng.uniform(0, 2 * self.args.think))
            if conn is not None and rng.random() < 0.05:
                conn.close()
                conn = None
        if conn:
            conn.close()

    def one(self, proto, method, target, headers=None, body=None):
        where = {"host": self.authority} if proto == "h1" else {"authority": self.authority}
        return request_once(self.port, method, target, h2=(proto == "h2"), timeout=self.args.request_timeout,
                            headers=headers, body=body, **where)

    # -- the run ------------------------------------------------------------------

    def load(self):
        clients = self.args.clients
        quota = max(1, self.args.requests // clients)
        deadline = time.monotonic() + self.args.seconds
        threads = []
        for i in range(clients):
            target = self.http1_client if i % 2 == 0 else self.h2_client
            threads.append(threading.Thread(target=target, args=(i, quota, deadline), daemon=True))
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(self.args.seconds + 4 * self.args.request_timeout)
        stuck = sum(t.is_alive() for t in threads)
        if stuck:
            self.failures.add(f"{stuck} clients still waiting for replies after the time limit")
        return time.monotonic() - began

    def settled_log(self, limit=20.0):
        """The log text once two reads a moment apart agree (the stopped
        programs' readers have drained their pipes)."""
        deadline = time.monotonic() + limit
        previous = None
        while time.monotonic() < deadline:
            text = self.one("h1", "GET", "/logs").body.decode("utf-8")
            if text == previous:
                return text
            previous = text
            time.sleep(0.5)
        raise RuntimeError("the log kept changing after the final stop")

    def after(self):
        alive = [p for p in self.programs() if p[1] != "Z"]
        zombies = [p for p in self.programs() if p[1] == "Z"]
        if len(alive) > 1:
            self.failures.add(f"{len(alive)} programs alive after the load: {alive}")
        if any(parent != self.server.pid for _, _, parent in alive):
            self.failures.add(f"a program outlived its record (not the server's child): {alive}")
        if zombies:
            self.failures.add(f"zombie programs after the load: {zombies}")

        for proto in ("h1", "h2"):
            r = self.one(proto, "GET", "/ping")
            if (r.status, r.body) != (200, self.digest.encode()):
                self.failures.add(f"{proto} ping after the load: {r!r}")

        self.stop_and_settle("after the load")

        # One program alone: its last 100 lines must be the settled log, in
        # sequence, none missing.
        r = self.one("h2", "POST", "/start", headers={"Content-Type": "application/json"},
                     body=self.next_start_body())
        if (r.status, r.body) != (200, b""):
            self.failures.add(f"final start: {r!r}")
        alive = [p for p in self.programs() if p[1] != "Z"]
        if len(alive) != 1:
            self.failures.add(f"after the final start {len(alive)} programs run: {alive}")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:  # until it has written well over 100 lines
            numbers = re.findall(r"^flood (\d+)$", self.one("h1", "GET", "/logs").text, re.MULTILINE)
            if numbers and int(numbers[-1]) >= 2 * LOG_CAPACITY:
                break
            time.sleep(0.1)
        entries = self.stop_and_settle("after the final program")
        if entries is not None:
            for problem in gaps(entries):
                self.failures.add(f"final log: {problem}")

        leaked = self.leaked_descriptors()
        self.descriptor_counts = (len(self.baseline), len(self.descriptors()))
        if leaked:
            self.failures.add(f"the server holds {len(leaked)} more descriptors than before the load: {leaked[:20]}")

        if self.server.poll() is not None:
            self.failures.add(f"the server ended with status {self.server.returncode}")

    def stop_and_settle(self, when):
        """Stops the program, checks that none is left and that the settled
        log holds exactly 100 well-formed entries; returns them."""
        r = self.one("h1", "POST", "/stop")
        if (r.status, r.body) != (200, b""):
            self.failures.add(f"stop {when}: {r!r}")
        remaining = self.programs()
        if remaining:
            self.failures.add(f"programs left after the stop {when}: {remaining}")
        try:
            entries = parse_log(self.settled_log())
        except (ValueError, RuntimeError) as error:
            self.failures.add(f"settled log {when}: {error}")
            return None
        if len(entries) != LOG_CAPACITY:
            self.failures.add(f"the settled log {when} holds {len(entries)} entries, not {LOG_CAPACITY}")
        return entries

    def main(self):
        self.start_server()
        try:
            # Whatever the runtime opens on first use belongs to the baseline.
            for proto in ("h1", "h2"):
                self.one(proto, "GET", "/ping")
            time.sleep(0.5)
            self.baseline = self.descriptors()
            duration = self.load()
            if self.server.poll() is None:
                began = time.monotonic()
                self.after()
                self.after_seconds = time.monotonic() - began
            else:
                self.failures.add(f"the server ended with status {self.server.returncode} during the load")
        finally:
            self.stop_server()
            self.end_programs()
        stderr = self.server_stderr()
        if SANITIZER_REPORT.search(stderr):
            first = SANITIZER_REPORT.search(stderr).start()
            self.failures.items.insert(0, "sanitizer report:\n" + stderr[first:first + 12000])
            self.failures.count += 1

        total = sum(self.counts.values())
        by_kind = {}
        for (proto, kind), n in sorted(self.counts.items()):
            by_kind[f"{proto} {kind}"] = n
        print(f"{total} requests from {self.args.clients} clients in {duration:.1f} s "
              f"({self.starts} starts); {by_kind}")
        print(f"log replies with {LOG_CAPACITY} entries: {self.full_logs}; highest line seen: flood {self.highest}; "
              f"checks after the load took {self.after_seconds:.1f} s; server descriptors before and after: "
              f"{self.descriptor_counts}")
        if self.failures.count:
            print(f"{self.failures.count} failures (server's standard error: {self.stderr_path}); the first ones:")
            for item in self.failures.items:
                print("  " + item)
            return 1
        print("no failures")
        shutil.rmtree(self.work, ignore_errors=True)
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--clients", type=int, default=40)
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--seconds", type=float, default=70.0, help="no new requests after this")
    parser.add_argument("--think", type=float, default=0.3,
                        help="mean pause of a client between requests (bursts on h2c), so that programs live long "
                             "enough to flood")
    parser.add_argument("--abandon", type=float, default=0.03,
                        help="share of requests (bursts on h2c) whose client leaves before the reply")
    parser.add_argument("--request-timeout", type=float, default=20.0)
    args = parser.parse_args()
    args.devserver = os.path.abspath(args.devserver)
    args.bin_dir = os.path.abspath(args.bin_dir)
    sys.exit(Run(args).main())


if __name__ == "__main__":
    main()
