#!/usr/bin/python3
"""Idle keep-alive connections against running servers, for bench/idle/idle.sh
(hold and close_all serve idle_wakeups.py and idle_wakeups_wine.py too).

  idle_clients.py N SERVER...   where SERVER is name:protocol:port:pid
  (protocol: http1 or h2c; PYTHONPATH: helper/tests for hubtest, and bench/
  for procstat)

For each server in turn: opens N connections, makes one GET /ping on each and
keeps them open, then closes them all; twice. Prints the RSS of the server's
processes (the pid and its children) before, with the connections held, and
after each close, and the RSS per held connection.
"""
import sys
import time

from hubtest.clients import H2, Http1
from procstat import rss_kib


def hold(n, port, protocol):
    """`n` connections to `port`, each after one GET /ping answered with 200,
    left open (hubtest's clients: HTTP/1.1, or h2c by prior knowledge).
    Raises RuntimeError when a reply is not 200."""
    client = Http1 if protocol == "http1" else H2
    held = []
    try:
        for _ in range(n):
            conn = client(port)
            held.append(conn)
            reply = conn.request("GET", "/ping")
            if reply.status != 200:
                raise RuntimeError(f"GET /ping on port {port} ({protocol}): {reply!r}")
    except BaseException:
        close_all(held)
        raise
    return held


def close_all(held):
    for conn in held:
        conn.close()


def settle():
    time.sleep(2)


def measure(n, protocol, port, pid):
    row = {"before": rss_kib(pid)}
    for round_ in (1, 2):
        held = hold(n, port, protocol)
        settle()
        row[f"held{round_}"] = rss_kib(pid)
        close_all(held)
        settle()
        row[f"closed{round_}"] = rss_kib(pid)
    row["per_connection"] = (row["held1"] - row["before"]) * 1024 / n
    row["per_connection2"] = (row["held2"] - row["closed1"]) * 1024 / n
    return row


def main():
    n = int(sys.argv[1])
    print(f"{n} idle keep-alive connections, each after one GET /ping; RSS of all the server's processes, KiB\n")
    print(f"{'server':<16}{'before':>9}{'held':>9}{'closed':>9}{'held 2':>9}{'closed 2':>9}"
          f"{'B/conn':>9}{'B/conn 2':>10}")
    results = {}
    for server in sys.argv[2:]:
        name, protocol, port, pid = server.split(":")
        r = measure(n, protocol, int(port), int(pid))
        results[name] = r
        print(f"{name:<16}{r['before']:>9}{r['held1']:>9}{r['closed1']:>9}{r['held2']:>9}{r['closed2']:>9}"
              f"{r['per_connection']:>9.0f}{r['per_connection2']:>10.0f}", flush=True)
    print()
    for hub, peer in (("hub-http1", "nginx-http1"), ("hub-h2c", "nghttpd-h2c"), ("hub-h2c", "nginx-h2c")):
        if hub in results and peer in results and results[peer]["per_connection"] > 0:
            ratio = results[hub]["per_connection"] / results[peer]["per_connection"]
            print(f"{hub} / {peer} bytes per connection: {ratio:.2f}x")


if __name__ == "__main__":
    main()
