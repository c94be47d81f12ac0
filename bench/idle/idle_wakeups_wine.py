#!/usr/bin/python3
"""What the service costs at idle under Wine: helper.exe under Wine's service
manager beside a minimal service that only waits in a blocking accept
(idle_probe_service.cpp, compiled here with MinGW-w64), in one run.

  bench/idle/idle_wakeups_wine.sh BUILD_DIR [OTHER_HELPER_EXE]
  (which takes the port's lock and sets PYTHONPATH: helper/tests for
  hubtest, and bench/ for procstat)

For each: wakeups (voluntary context switches of every thread of the
service's process) and CPU time over SECONDS with nothing connected; for
helper.exe also with N idle keep-alive connections (HTTP/1.1, one GET /ping
each). The prefix's wineserver, which every Wine process of the prefix talks
to, is shown over the same windows. OTHER_HELPER_EXE (an earlier build, say)
is measured the same way after. The service binds 127.0.0.1:47890: hold the
port's lock (the .sh does). Prefix and display: those of scripts/wine-env.sh
(WINEPREFIX, ORVANI_XVFB_DISPLAY). IDLE_SECONDS (default 10),
IDLE_CONNECTIONS (default 100), IDLE_PROBE_PORT (default 47891). Prints
figures; fails on none.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from hubtest import processes
from hubtest.targets import PORT, WineEnv, WineService, port_open
from hubtest.waits import wait_until
from idle_clients import close_all, hold
from idle_wakeups import window

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PROBE = "OrvaniIdleProbe"
SECONDS = float(os.environ.get("IDLE_SECONDS", "10"))
CONNECTIONS = int(os.environ.get("IDLE_CONNECTIONS", "100"))
PROBE_PORT = int(os.environ.get("IDLE_PROBE_PORT", "47891"))


def wineserver_pid(wine):
    prefix = os.path.realpath(wine.env["WINEPREFIX"])
    for pid in processes.pids_running("wineserver"):
        if processes.wine_prefix(pid) == prefix:
            return pid
    return None


def service_pid(wine, exe):
    """The Wine process running `exe`: the one whose thread name is the
    image's (another process whose command line names the file, this
    script's own included, is not it)."""
    name = os.path.basename(exe)
    for pid in wine.processes(name):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip().lower() == name.lower()[:15]:
                    return pid
        except OSError:
            pass
    raise RuntimeError(f"no Wine process runs {name}")


def measured(pid, server):
    """(service wakeups, CPU ms, wineserver wakeups) over one window."""
    results = {}

    def service_window():
        results["service"] = window(pid, SECONDS)

    thread = threading.Thread(target=service_window)
    thread.start()
    results["server"] = window(server, SECONDS) if server else (0, 0)
    thread.join()
    return results["service"][0], results["service"][1], results["server"][0]


def row(name, figures):
    print(f"{name:<40}{figures[0]:>10}{figures[1]:>9.0f}{figures[2]:>14}", flush=True)


def probe(wine, work):
    exe = os.path.join(work, "idle_probe_service.exe")
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-O2", "-static", "-o", exe,
                    os.path.join(HERE, "idle_probe_service.cpp"), "-lws2_32", "-ladvapi32"], check=True)
    wine.sc("stop", PROBE)
    wine.sc("delete", PROBE)
    result = wine.sc("create", PROBE, "binPath=", f'"{wine.winpath(exe)}" {PROBE_PORT}')
    if result.returncode != 0:
        raise RuntimeError(f"sc create failed: {result.stdout}{result.stderr}")
    wine.sc("start", PROBE)
    try:
        if not wait_until(lambda: port_open(PROBE_PORT), 60):
            raise RuntimeError("the minimal service did not start listening")
        pid = service_pid(wine, exe)
        time.sleep(1)
        row("minimal service, idle", measured(pid, wineserver_pid(wine)))
    finally:
        wine.sc("stop", PROBE)
        wait_until(lambda: not wine.processes("idle_probe_service.exe"), 30)
        wine.sc("delete", PROBE)


def helper(label, exe, bin_dir):
    service = WineService(REPO, exe, bin_dir)
    service.start()
    try:
        pid = service_pid(service.wine, exe)
        time.sleep(1)
        server = wineserver_pid(service.wine)
        row(f"{label}, idle", measured(pid, server))
        held = hold(CONNECTIONS, PORT, "http1")
        time.sleep(1)
        row(f"{label}, {CONNECTIONS} idle connections", measured(pid, server))
        close_all(held)
    finally:
        service.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bin_dir = os.path.join(os.path.abspath(sys.argv[1]), "bin")
    wine = WineEnv(REPO)
    work = tempfile.mkdtemp(prefix="idle-probe-", dir=os.path.join(wine.env["WINEPREFIX"], "drive_c"))
    print(f"under Wine's service manager ({wine.env['WINEPREFIX']}), {SECONDS:g} s windows: wakeups "
          f"(voluntary context switches, all threads) and CPU time\n")
    print(f"{'':<40}{'wakeups':>10}{'CPU ms':>9}{'wineserver':>14}")
    try:
        probe(wine, work)
        helper("helper.exe", os.path.join(bin_dir, "helper.exe"), bin_dir)
        if len(sys.argv) > 2:
            other = os.path.join(work, "other", "helper.exe")
            os.makedirs(os.path.dirname(other))
            shutil.copy(sys.argv[2], other)
            helper("other helper.exe", other, bin_dir)
            print(f"\nother helper.exe: {sys.argv[2]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
