#!/usr/bin/python3
"""Wakeups and CPU time of idle servers, for bench/idle/idle_wakeups.sh.

  idle_wakeups.py SECONDS N SERVER...   where SERVER is name:protocol:port:pid
  (protocol: http1, h2c, or - for a server measured only with no connections;
  PYTHONPATH: helper/tests for hubtest, and bench/ for procstat)

For each server in turn: its wakeups (voluntary context switches of every
thread of the pid and of its child processes, from /proc/PID/task/*/status)
and its CPU time (user + system) over SECONDS with nothing connected, then
over SECONDS with N idle keep-alive connections held (one GET /ping on each,
then silence). Prints the figures; fails on none.
"""
import os
import sys
import time

from idle_clients import close_all, hold
from procstat import server_pids

TICKS = os.sysconf("SC_CLK_TCK")


def counters(pid):
    """(voluntary context switches, CPU ticks) of the pid, its threads and children."""
    switches = ticks = 0
    for p in server_pids(pid):
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches += int(line.split()[1])
            except OSError:
                pass
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime: the whole process
        except OSError:
            pass
    return switches, ticks


def window(pid, seconds):
    before = counters(pid)
    time.sleep(seconds)
    after = counters(pid)
    return after[0] - before[0], (after[1] - before[1]) * 1000 / TICKS


def measure(seconds, n, protocol, port, pid):
    time.sleep(1)  # whatever the start or an earlier server's run left to do
    idle = window(pid, seconds)
    if protocol == "-":
        return idle, None
    held_connections = hold(n, port, protocol)
    time.sleep(1)
    held = window(pid, seconds)
    close_all(held_connections)
    return idle, held


def main():
    seconds, n = float(sys.argv[1]), int(sys.argv[2])
    print(f"wakeups (voluntary context switches, all threads and child processes) and CPU time, "
          f"over {seconds:g} s each\n")
    print(f"{'server':<22}{'idle: wakeups':>15}{'CPU ms':>8}{f'{n} idle conns: wakeups':>26}{'CPU ms':>8}")
    for server in sys.argv[3:]:
        name, protocol, port, pid = server.split(":")
        idle, held = measure(seconds, n, protocol, int(port), int(pid))
        held_text = f"{held[0]:>26}{held[1]:>8.0f}" if held else f"{'-':>26}{'-':>8}"
        print(f"{name:<22}{idle[0]:>15}{idle[1]:>8.0f}{held_text}", flush=True)


if __name__ == "__main__":
    main()
