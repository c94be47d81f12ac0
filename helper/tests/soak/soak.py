#!/usr/bin/python3
"""Soak and fault run of helper.exe under Wine's service manager.

  soak.py --repo R --bin-dir D --proc-stats P [--full] [--requests N] [--cycles N]

1. Mixed requests (ping, logs, stop, requests that no route takes, start requests
   that are refused or cannot be decoded) from several concurrent clients over
   HTTP/1.1 keep-alive and h2c, on long connections (50 to 200 requests) and
   many short ones (1 to 20), so that the service keeps accepting all the while:
   every reply must be the expected one, none may be STALL seconds late.
2. Start/stop cycles of the allowed program; the service's handle count and
   memory are measured (proc_stats) at start, middle and end of the cycles and
   must not grow beyond a small slack. Wine starts a console host (conhost.exe)
   for each console program started without a console, hands it the program's
   inheritable handles (the write end of the stderr pipe among them), and now
   and then leaves it running after the program was terminated: the output
   reader then waits for an end of data that never comes. Such stray hosts are
   counted at every measurement; the service is judged after they are ended,
   which must end their readers.
3. Faults, each followed by a check that the service goes on serving: a client
   that goes away in the middle of a POST /start body (HTTP/1.1 and h2c), a
   managed program that crashes, one that writes invalid UTF-8, one whose child
   keeps its standard error open after it ended (until the child ends, or the
   stop ends it).

The short variant (the default, run by ctest) does about 10,000 requests and 200
cycles; --full does 100,000 and 2,000. Figures are printed, never asserted on
time. Exit status 0 when every check held. Needs the package hubtest on the
module path: PYTHONPATH=helper/tests."""

import argparse
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid

from hubtest import processes, waits
from hubtest.clients import H2, Http1, connect, post1, request_once
from hubtest.targets import PORT, SERVICE, WineService, free_service_port, port_open
from hubtest.waits import wait_until

NOT_ALLOWED = b"HTTP method not allowed"
TEXT_UTF8 = "text/plain; charset=utf-8"
REFUSAL = ("The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
           "execution of applications with the SHA256 hash: {}.")
BAD_JSON = b"Request body deserialize error: missing field `path` at line 1 column 2"
BAD_TYPE = b"The request's content-type is not supported"

# A connect or reply this late fails the requests (a connection left in the
# backlog, say): the clients stop at once instead of waiting out every batch.
STALL = 10.0
# Requests per connection, and the share of connections that are short: about
# half the requests go over short ones.
LONG_CONNECTION = (50, 200)
SHORT_CONNECTION = (1, 20)
SHORT_SHARE = 0.92

# Growth allowed between the first and the last measurement of the cycles.
HANDLE_SLACK = 16
THREAD_SLACK = 2
MEMORY_SLACK = 4 * 1024 * 1024


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def listening():
    """True while something listens on 127.0.0.1:PORT; asks the kernel instead of connecting."""
    out = subprocess.run(["ss", "-Hltn", f"( sport = :{PORT} )"], capture_output=True, text=True).stdout
    return bool(out.strip())


def server_time_wait():
    """True while a connection whose server end was 127.0.0.1:PORT is in TIME_WAIT."""
    out = subprocess.run(["ss", "-Htan", "state", "time-wait", f"( sport = :{PORT} )"], capture_output=True,
                         text=True).stdout
    return bool(out.strip())


# ---------------------------------------------------------------- the service


class Soak:
    def __init__(self, args):
        self.args = args
        self.service = WineService(args.repo, os.path.join(args.bin_dir, "helper.exe"), args.bin_dir)
        self.wine = self.service.wine
        self.program_local = os.path.join(args.bin_dir, "sample_program.exe")
        with open(self.program_local, "rb") as f:
            self.digest = hashlib.sha256(f.read()).hexdigest()
        self.program = self.wine.winpath(self.program_local)
        self.helper_image = self.wine.winpath(os.path.join(args.bin_dir, "helper.exe")).lower()
        self.proc_stats = self.wine.winpath(args.proc_stats)
        # A file whose digest is not the allowed one: its start request is
        # refused by its digest. In the service's folder: outside it, the
        # request would be refused before the file is read.
        self.other_local = os.path.join(args.bin_dir, "soak-other.bin")
        with open(self.other_local, "wb") as f:
            f.write(b"not the allowed program")
        self.other = self.wine.winpath(self.other_local)
        self.other_refusal = REFUSAL.format(hashlib.sha256(b"not the allowed program").hexdigest(),
                                            self.digest).encode()
        self.failures = []
        self.launch_failures = 0

    # -- measuring

    def stats(self, name):
        """{pid: figures} of the processes of this prefix named `name` (proc_stats)."""
        r = self.wine.run(self.proc_stats, "--name", name, timeout=60)
        found = {}
        for line in r.stdout.splitlines():
            head, _, image = line.strip().partition(" image=")
            fields = dict(part.split("=", 1) for part in head.split())
            if "pid" in fields:
                figures = {k: int(v) for k, v in fields.items()}
                figures["image"] = image
                found[figures["pid"]] = figures
        return found

    def linux_memory(self):
        """VmRSS and VmSize (bytes) of the Linux process that runs our helper.exe."""
        pids = set()
        for name in (self.helper_image, os.path.join(self.args.bin_dir, "helper.exe")):
            pids.update(processes.pids_running(name))
        if len(pids) != 1:
            return {}
        return processes.figures(pids.pop())

    def service_stats(self):
        ours = {pid: s for pid, s in self.stats("helper.exe").items() if s["image"].lower() == self.helper_image}
        check(len(ours) == 1, f"expected one running {self.helper_image}, found {ours!r}")
        s = next(iter(ours.values()))
        linux = self.linux_memory()
        s["rss"] = linux.get("VmRSS", -1)
        s["vmsize"] = linux.get("VmSize", -1)
        return s

    def kill_own_programs(self):
        """Ends what is left of the allowed program started from this build's bin folder, nothing else."""
        processes.kill(processes.pids_running(self.program))

    @staticmethod
    def describe(s):
        return (f"pid={s['pid']} handles={s['table_handles']} (GetProcessHandleCount {s['handles']}, listed "
                f"{s['listed_handles']}) threads={s['threads']} working_set={s['working_set']} "
                f"private={s['private']} virtual={s['virtual']} linux_rss={s['rss']} linux_vmsize={s['vmsize']}")

    def running_programs(self):
        def plain(path):  # a launch by final path may show the \\?\ form
            return path.lower().removeprefix("\\\\?\\")
        return [pid for pid, s in self.stats("sample_program.exe").items()
                if plain(s["image"]) == plain(self.program)]

    # -- requests

    def logs(self):
        return waits.log_entries(PORT)

    def post(self, target, body=None, headers=None):
        return post1(PORT, target, body, headers)

    def start(self, arg):
        r = self.post("/start", json.dumps({"path": self.program, "arg": arg}),
                      headers={"Content-Type": "application/json"})
        check((r.status, r.body) == (200, b""), f"start {arg!r}: {r!r}")

    def start_in_cycle(self, arg):
        """A start that Wine's CreateProcessW may refuse with ERROR_INTERNAL_ERROR
        (the new process ended during its start-up; seen once in 300 to 6,000
        start/stop cycles, more often on a loaded machine): the service must then answer with the failure text,
        have it as the newest log entry and go on. Returns whether it started."""
        r = self.post("/start", json.dumps({"path": self.program, "arg": arg}),
                      headers={"Content-Type": "application/json"})
        if r.status == 200 and r.body.endswith(b" (os error 1359)"):
            self.launch_failures += 1
            newest = self.logs()[-1]
            check(newest == r.body.decode(), f"failed launch: newest log entry is {newest!r}, not {r.body!r}")
            return False
        check((r.status, r.body) == (200, b""), f"start {arg!r}: {r!r}")
        return True

    def stop(self):
        r = self.post("/stop")
        check((r.status, r.body) == (200, b""), f"stop: {r!r}")

    def wait_for_line(self, line, timeout=30):
        waits.wait_for_line(PORT, line, timeout, 0.2)

    def still_serving(self, what):
        """Ping over both protocols, then one full start/stop of the allowed program."""
        for proto in ("h1", "h2"):
            r = request_once(PORT, "GET", "/ping", h2=(proto == "h2"))
            check((r.status, r.body) == (200, self.digest.encode()), f"after {what}: {proto} ping gave {r!r}")
        tag = uuid.uuid4().hex[:12]
        self.start("wait#" + tag)
        self.wait_for_line("arg=wait#" + tag)
        self.stop()

    # ------------------------------------------------------------ 1. requests

    def mixed_requests(self, total, clients):
        """`clients` threads share `total` requests; each keeps a connection for a
        batch, long or short at random, then opens a new one (HTTP/1.1 or h2c,
        alternating). The first connection that fails ends every client."""
        digest = self.digest.encode()
        other_start = json.dumps({"path": self.other, "arg": "x"})
        # (method, target, headers, body, expected status, expected body or None for any)
        kinds = [
            ("GET", "/ping", {}, None, 200, digest),
            ("GET", "/ping", {}, None, 200, digest),
            ("GET", "/ping", {}, None, 200, digest),
            ("GET", "/logs", {}, None, 200, None),
            ("POST", "/stop", {}, None, 200, b""),
            ("GET", "/nothing", {}, None, 405, NOT_ALLOWED),
            ("POST", "/ping", {}, None, 405, NOT_ALLOWED),
            ("POST", "/start", {"content-type": "text/plain"}, b'{"path":"x","arg":""}', 415, BAD_TYPE),
            ("POST", "/start", {"content-type": "application/json"}, b"{}", 400, BAD_JSON),
            ("POST", "/start", {"content-type": "application/json"}, other_start, 200, self.other_refusal),
        ]
        lock = threading.Lock()
        state = {"left": total, "done": 0, "failed": 0, "errors": [], "connections": 0}
        broken = threading.Event()

        def take(n):
            with lock:
                n = min(n, state["left"])
                state["left"] -= n
                return n

        def record(ok, detail):
            with lock:
                state["done"] += 1
                if not ok:
                    state["failed"] += 1
                    if len(state["errors"]) < 10:
                        state["errors"].append(detail)

        def verify(kind, r):
            method, target, _, _, status, body = kind
            ok = r.status == status and (body is None or r.body == body)
            if ok and target == "/logs":
                ok = r.headers.get("content-type") == "text/plain"
            elif ok:
                ok = r.headers.get("content-type") == TEXT_UTF8
            record(ok, f"{method} {target}: {r!r}")

        def client(seed):
            rng = random.Random(seed)
            use_h2 = seed % 2 == 1
            while not broken.is_set():
                batch = take(rng.randint(*(SHORT_CONNECTION if rng.random() < SHORT_SHARE else LONG_CONNECTION)))
                if not batch:
                    return
                with lock:
                    state["connections"] += 1
                answered = 0
                try:
                    if use_h2:
                        conn = H2(PORT, timeout=STALL)
                        try:
                            while answered < batch:
                                # Up to 8 streams in flight on the connection.
                                wave = [rng.choice(kinds) for _ in range(min(8, batch - answered))]
                                streams = [conn.send_request(k[0], k[1], headers=k[2], body=k[3]) for k in wave]
                                for kind, stream in zip(wave, streams):
                                    verify(kind, conn.wait(stream))
                                    answered += 1
                        finally:
                            conn.close()
                    else:
                        conn = Http1(PORT, timeout=STALL)
                        try:
                            while answered < batch:
                                kind = rng.choice(kinds)
                                verify(kind, conn.request(kind[0], kind[1], headers=kind[2], body=kind[3]))
                                answered += 1
                        finally:
                            conn.close()
                except Exception as e:  # a broken connection fails what was left of its batch
                    for _ in range(batch - answered):
                        record(False, f"{'h2' if use_h2 else 'h1'} connection: {e!r}")
                    broken.set()
                use_h2 = not use_h2

        began = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - began
        print(f"requests: {state['done']} done, {state['failed']} failed, {clients} clients, "
              f"{state['connections']} connections, {elapsed:.1f} s ({state['done'] / elapsed:.0f} req/s)",
              flush=True)
        for e in state["errors"]:
            print("  failed:", e[:300])
        check(state["failed"] == 0 and state["done"] == total,
              f"{state['failed']} of {total} requests failed ({state['done']} answered)")
        return state

    def requests(self):
        # Under Wine the process takes handles and threads once, the first time
        # its workers serve a burst of requests (with 15 workers: 60 -> 111
        # handles and two threads, then no more for another 10,000): a warm-up
        # of the same mix first, as for the cycles, so that the measured run
        # shows what requests leave behind.
        self.mixed_requests(min(self.args.requests, 10_000), self.args.clients)
        time.sleep(1)
        before = self.service_stats()
        self.mixed_requests(self.args.requests, self.args.clients)
        time.sleep(1)  # connections closed by the clients are gone on the server side too
        after = self.service_stats()
        print(f"  before {self.describe(before)}")
        print(f"  after  {self.describe(after)}")
        # Every connection has been closed: none of them may have left a socket or thread behind.
        check(after["table_handles"] <= before["table_handles"] + HANDLE_SLACK,
              f"the requests left handles behind: {before['table_handles']} -> {after['table_handles']}")
        check(after["threads"] <= before["threads"] + THREAD_SLACK,
              f"the requests left threads behind: {before['threads']} -> {after['threads']}")

    # ------------------------------------------------------------- 2. cycles

    def stray_consoles(self):
        """Linux pids of conhost.exe processes of this prefix older than a few
        seconds: with no managed program running and no command of ours in
        flight, these are hosts that outlived the program they served."""
        strays = []
        for pid in self.wine.processes("conhost.exe"):  # of this prefix only
            age = processes.started_seconds_ago(pid)
            if age is not None and age > 3:
                strays.append(pid)
        return strays

    def end_stray_consoles(self):
        """Ends the stray console hosts; returns how many there were."""
        strays = self.stray_consoles()
        processes.kill(strays)
        return len(strays)

    def quiet_stats(self):
        """The service's figures with no managed program running and its readers drained."""
        wait_until(lambda: not self.running_programs(), 20, 0.2)
        time.sleep(0.5)
        s = self.service_stats()
        s["strays"] = len(self.stray_consoles())
        return s

    def cycles(self, count):
        warmup = max(10, count // 20)
        for i in range(warmup):
            self.start_in_cycle(f"wait#w{i}")
            self.stop()
        self.end_stray_consoles()
        points = {"start": self.quiet_stats()}
        samples = [points["start"]]
        marks = {count * k // 10 for k in range(1, 10)}
        began = time.monotonic()
        for i in range(1, count + 1):
            tag = f"c{i}"
            if not self.start_in_cycle("wait#" + tag):
                continue
            if i % 50 == 0:
                # Now and then make sure the program really ran before it is stopped.
                self.wait_for_line("arg=wait#" + tag)
            self.stop()
            if i in marks:
                s = self.quiet_stats()
                samples.append(s)
                if i == count // 2:
                    points["middle"] = s
        elapsed = time.monotonic() - began
        points["end"] = self.quiet_stats()
        samples.append(points["end"])
        strays = self.end_stray_consoles()
        # A reader whose pipe lost its last writer ends at once.
        wait_until(lambda: self.service_stats()["threads"] <= points["start"]["threads"], 10, 0.2)
        points["after strays"] = self.quiet_stats()
        print(f"cycles: {count} start/stop cycles after {warmup} warm-up cycles, {elapsed:.1f} s", flush=True)
        for name in ("start", "middle", "end", "after strays"):
            print(f"  {name:12} {self.describe(points[name])}")
        print("  handles at each tenth:", " ".join(str(s["table_handles"]) for s in samples))
        print("  threads at each tenth:", " ".join(str(s["threads"]) for s in samples))
        print("  working set at each tenth:", " ".join(str(s["working_set"]) for s in samples))
        print("  stray conhost.exe at each tenth:", " ".join(str(s["strays"]) for s in samples),
              f"(ended {strays})")
        # Every reader thread beyond the start is one a stray host keeps waiting.
        check(points["end"]["threads"] - points["start"]["threads"] <= points["end"]["strays"] + THREAD_SLACK,
              f"threads grew from {points['start']['threads']} to {points['end']['threads']} with only "
              f"{points['end']['strays']} stray console hosts")
        print(f"  launches Wine refused (os error 1359): {self.launch_failures}")
        check(self.launch_failures <= max(1, count // 500),
              f"{self.launch_failures} of {count} launches failed with os error 1359")
        left = self.running_programs()
        check(not left, f"programs still running after the cycles: {left!r}")
        first, last = points["start"], points["after strays"]
        check(first["pid"] == last["pid"], "the service process changed during the cycles")
        # Resident memory only: the address space in use ("virtual") grows in steps
        # of whole heap reservations that are never touched, so it is printed, not judged.
        for key, slack in [("table_handles", HANDLE_SLACK), ("threads", THREAD_SLACK),
                           ("working_set", MEMORY_SLACK), ("rss", MEMORY_SLACK)]:
            check(last[key] <= first[key] + slack, f"{key} grew from {first[key]} to {last[key]}")
        return points

    # -------------------------------------------------------------- 3. faults

    def fault_disconnect_mid_body(self):
        body = json.dumps({"path": self.program, "arg": "wait#never"}).encode()
        for _ in range(20):
            # HTTP/1.1: the announced length is never sent in full.
            sock = connect(PORT)
            head = (f"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n").encode()
            sock.sendall(head + body[:len(body) // 2])
            time.sleep(0.01)
            sock.close()
            # h2c: a DATA frame without END_STREAM, then the connection is gone.
            conn = H2(PORT)
            stream = conn.send_request("POST", "/start", headers={"content-type": "application/json"}, end=False)
            conn.send_body(stream, body[:len(body) // 2], end=False)
            time.sleep(0.01)
            conn.close()
        # A reset instead of an orderly close.
        sock = connect(PORT)
        sock.sendall((f"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Length: {len(body)}\r\n\r\n"
                      ).encode() + body[:5])
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        time.sleep(0.5)
        check(not any("arg=wait#never" == line for line in self.logs()), "a cut start request launched the program")
        self.still_serving("clients that went away mid-body")

    def fault_crash(self):
        tag = uuid.uuid4().hex[:12]
        self.start("crash#" + tag)
        self.wait_for_line("arg=crash#" + tag)
        self.wait_for_line("crashing")
        check(wait_until(lambda: not self.running_programs(), 20, 0.2), "the crashing program did not end")
        self.stop()  # the managed program has ended by itself: stop still answers ""
        self.still_serving("a crashed program")

    def fault_bad_utf8(self):
        tag = uuid.uuid4().hex[:12]
        self.start("badutf8#" + tag)
        self.wait_for_line("after bad")
        lines = self.logs()
        at = lines.index("arg=badutf8#" + tag)
        check(lines[at:at + 4] == ["arg=badutf8#" + tag, "before bad", "bad \ufffd\ufffd here \ufffd", "after bad"],
              f"badutf8 lines: {lines[at:at + 4]!r}")
        self.still_serving("invalid UTF-8")

    def fault_child_keeps_stderr(self):
        tag = uuid.uuid4().hex[:12]
        self.start("child#" + tag)
        self.wait_for_line("arg=child#" + tag)
        # The started program ends at once; its child holds the pipe a few seconds.
        check(wait_until(lambda: "arg=orphan#" + tag in self.logs(), 20, 0.2),
              f"the child's lines never arrived: {self.logs()[-6:]!r}")
        self.wait_for_line("orphan done")
        check(wait_until(lambda: not self.running_programs(), 20, 0.2), "the child did not end")
        self.still_serving("a child that closed standard error")
        # Again, stopped while the child still holds the pipe: the stop ends the child too.
        tag = uuid.uuid4().hex[:12]
        self.start("child#" + tag)
        check(wait_until(lambda: "arg=orphan#" + tag in self.logs(), 20, 0.2),
              f"the child's lines never arrived: {self.logs()[-6:]!r}")
        self.stop()
        check(wait_until(lambda: not self.running_programs(), 20, 0.2), "the stop did not end the child")
        self.still_serving("a child ended by the stop")

    def faults(self):
        self.end_stray_consoles()
        before = self.quiet_stats()
        for name, fault in [("client gone mid-body", self.fault_disconnect_mid_body),
                            ("crash", self.fault_crash),
                            ("invalid UTF-8", self.fault_bad_utf8),
                            ("child keeps stderr", self.fault_child_keeps_stderr)]:
            try:
                fault()
                print(f"fault: {name}: ok", flush=True)
            except Exception as e:
                print(f"fault: {name}: FAILED: {e}", flush=True)
                self.failures.append(f"fault {name}: {e}")
        self.end_stray_consoles()
        after = self.quiet_stats()
        print(f"faults: handles {before['table_handles']} -> {after['table_handles']}, "
              f"threads {before['threads']} -> {after['threads']}")
        check(after["table_handles"] <= before["table_handles"] + HANDLE_SLACK,
              f"the faults left handles behind: {before['table_handles']} -> {after['table_handles']}")
        check(after["threads"] <= before["threads"] + THREAD_SLACK,
              f"the faults left threads behind: {before['threads']} -> {after['threads']}")

    # --------------------------------------------------------------- the run

    def run(self):
        began = time.monotonic()
        free_service_port(self.args.repo)
        # Under Wine a listener cannot bind the port while an earlier server's
        # connection on it is in TIME_WAIT (Linux rules, no address reuse), and
        # a connection attempt to the closed port from the same client port
        # re-arms that TIME_WAIT: so nothing here connects before the service listens.
        self.service.clear_time_wait()
        if server_time_wait():
            print(f"warning: 127.0.0.1:{PORT} still has connections in TIME_WAIT", flush=True)
        if "RUNNING" in self.wine.sc_state():
            self.wine.restart()  # an earlier service process died without reporting its stop
        try:
            self.service.install()
            self.wine.sc("start", SERVICE)
            check(wait_until(listening, 60, 0.2), "the service did not start listening: " + self.wine.sc_state())
            s = self.service_stats()
            print("service:", self.describe(s), flush=True)
            for name, step in [("requests", self.requests),
                               ("cycles", lambda: self.cycles(self.args.cycles)),
                               ("faults", self.faults)]:
                try:
                    step()
                except Exception as e:
                    print(f"{name}: FAILED: {e}", flush=True)
                    self.failures.append(f"{name}: {e}")
                check(port_open(), f"the service stopped listening during the {name}")
        except Exception as e:
            self.failures.append(str(e))
        finally:
            try:
                self.post("/stop")
            except OSError:
                pass
            self.service.stop()
            self.kill_own_programs()
        print(f"duration: {time.monotonic() - began:.1f} s")
        for f in self.failures:
            print("FAILED:", f)
        print("soak: " + ("ok" if not self.failures else f"{len(self.failures)} failure(s)"))
        return not self.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--proc-stats", required=True, help="proc_stats.exe")
    parser.add_argument("--full", action="store_true", help="100,000 requests and 2,000 cycles")
    parser.add_argument("--requests", type=int)
    parser.add_argument("--cycles", type=int)
    parser.add_argument("--clients", type=int, default=6)
    args = parser.parse_args()
    args.bin_dir = os.path.abspath(args.bin_dir)
    args.proc_stats = os.path.abspath(args.proc_stats)
    args.requests = args.requests or (100_000 if args.full else 10_000)
    args.cycles = args.cycles or (2_000 if args.full else 200)
    sys.exit(0 if Soak(args).run() else 1)


if __name__ == "__main__":
    main()
