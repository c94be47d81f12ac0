#!/usr/bin/python3
"""Start-to-running latency of POST /start, and the server's memory across
start/stop cycles.

  bench/supervisor/start.sh native BUILD_DIR [--starts N] [--cycles N]
      hub_devserver of a native build, on a port that is free when it starts
  bench/supervisor/start.sh wine BUILD_DIR [--starts N]
      helper.exe of a Windows build under Wine's service manager, on
      127.0.0.1:47890 (start.sh holds the port's lock for the run)
  (start.sh sets PYTHONPATH: helper/tests for hubtest, and bench/ for procstat)

For each of N starts of the allowed program (the sample program, waiting until
stopped): the time until POST /start has answered (digest checked, process
created), and until the program's first line has reached GET /logs (it runs).
Natively it then runs the cycles (start, stop) and prints the server's resident
size, descriptors and threads idle, after a warm-up and at every tenth; the
handle count under Wine across cycles is what helper/tests/soak/soak.py
--cycles N measures.
"""

import argparse
import json
import os
import statistics
import time

from hubtest import processes
from hubtest.clients import Http1, post1
from hubtest.targets import ForegroundServer, WineService
from procstat import percentile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Client:
    """One keep-alive connection, as a desktop app's client would hold."""

    def __init__(self, port):
        self.conn = Http1(port)

    def call(self, method, target, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else None
        r = self.conn.request(method, target, headers=headers, body=body)
        if r.status != 200:
            raise RuntimeError(f"{method} {target}: {r.status} {r.body!r}")
        return r.body

    def start(self, program, arg):
        self.call("POST", "/start", json.dumps({"path": program, "arg": arg}))


def latency(client, program, starts):
    replied, running = [], []
    for i in range(starts):
        marker = f"arg=lat#{i}".encode()
        t0 = time.perf_counter()
        client.start(program, f"lat#{i}")
        t1 = time.perf_counter()
        while marker not in client.call("GET", "/logs"):
            if time.perf_counter() - t0 > 30:
                raise RuntimeError(f"{marker!r} never reached the log")
        t2 = time.perf_counter()
        client.call("POST", "/stop")
        replied.append((t1 - t0) * 1000)
        running.append((t2 - t0) * 1000)
    return replied, running


def linux_figures(pid):
    f = processes.figures(pid)
    return {"rss_kib": f["VmRSS"] // 1024, "threads": f["Threads"], "fds": f["fds"]}


def cycles(client, program, count, pid):
    def show(label, f):
        print(f"  {label:>12}: rss {f['rss_kib']:7} KiB  fds {f['fds']:3}  threads {f['threads']:3}", flush=True)
        return f

    warmup = 100
    for i in range(warmup):
        client.start(program, f"wait#w{i}")
        client.call("POST", "/stop")
    time.sleep(0.5)
    first = show(f"after {warmup}", linux_figures(pid))
    tenth = max(1, count // 10)
    began = time.monotonic()
    last = first
    for i in range(1, count + 1):
        client.start(program, f"wait#c{i}")
        client.call("POST", "/stop")
        if i % tenth == 0:
            time.sleep(0.2)  # the last program's reader ends
            last = show(f"{i}", linux_figures(pid))
    print(f"  {count} cycles in {time.monotonic() - began:.1f} s")
    return first, last


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target", choices=["native", "wine"])
    parser.add_argument("build_dir")
    parser.add_argument("--starts", type=int, default=200)
    parser.add_argument("--cycles", type=int, default=10_000)
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")

    if args.target == "native":
        server = ForegroundServer(os.path.join(bin_dir, "hub_devserver"), bin_dir, port=0)
    else:
        server = WineService(REPO, os.path.join(bin_dir, "helper.exe"), bin_dir)
    program_local = server.program("sample_program")
    program = server.server_path(program_local)
    server.start()
    try:
        if args.target == "native":
            pid = server.proc.pid
            idle = linux_figures(pid)
        client = Client(server.port)
        replied, running = latency(client, program, args.starts)
        print(f"POST /start of the allowed program ({args.target}), {args.starts} starts, one keep-alive connection:")
        for name, values in (("reply", replied), ("running", running)):
            print(f"  {name:8} p50 {statistics.median(values):7.2f} ms  p99 {percentile(values, 0.99):7.2f} ms  "
                  f"min {min(values):7.2f} ms")
        print("  (reply: POST /start answered; running: the program's first line is in GET /logs)")
        if args.target == "native":
            print(f"Memory across start/stop cycles (hub_devserver, pid {pid}):")
            print(f"  {'idle':>12}: rss {idle['rss_kib']:7} KiB  fds {idle['fds']:3}  threads {idle['threads']:3}")
            first, last = cycles(client, program, args.cycles, pid)
            print(f"  growth after warm-up: rss {last['rss_kib'] - first['rss_kib']:+} KiB, "
                  f"fds {last['fds'] - first['fds']:+}, threads {last['threads'] - first['threads']:+}")
        client.conn.close()
    finally:
        try:
            post1(server.port, "/stop")
        except OSError:
            pass
        server.stop()
        server.kill_programs("sample_program")


if __name__ == "__main__":
    main()
