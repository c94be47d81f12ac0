"""Drives the desktop bundle under the build's Wine prefix: starts Orvani.exe,
reads the stand-ins' trace and inspects the window with winctl.exe.

The scripts that import this take --bundle, --testbin and --root (the source
tree, for scripts/wine-env.sh), and run their tests with main(), which keeps
the prefix's desktop in use while they run (DesktopHolder)."""

import argparse
import contextlib
import os
import re
import selectors
import shutil
import subprocess
import tempfile
import time
import sys
import unittest
from urllib.parse import unquote_to_bytes

WINDOW_CLASS = "FLUTTER_RUNNER_WIN32_WINDOW"
HOLDER_CLASS = "ORVANI_TEST_DESKTOP_HOLDER"
LAUNCHER_CONSOLE_TITLE = "orvani-launcher-console"
WM_CLOSE = 0x0010


def read_plugin_table(path):
    """The rows of the plugin table that the registrant includes, in
    registration order: (plugin name, registration export), the export None for
    a plugin without a library. Raises ValueError for a row of neither form."""
    plugins = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\r\n")
            if not line or line.startswith("//"):
                continue
            row = _PLUGIN_ROW.fullmatch(line)
            if row is None:
                raise ValueError(f"{path}: a row of neither plugin form: {line!r}")
            plugins.append((row["name"], row["export"]) if row["name"] else (row["bare"], None))
    return plugins


_PLUGIN_ROW = re.compile(r'ORVANI_PLUGIN\("(?P<name>[A-Za-z0-9]+)", [a-z0-9_]+, (?P<export>[A-Za-z0-9_]+)\)'
                         r'|ORVANI_PLUGIN_WITHOUT_LIBRARY\("(?P<bare>[A-Za-z0-9]+)"\)')
PLUGIN_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "runner", "plugin_table.inc")
PLUGINS = read_plugin_table(PLUGIN_TABLE)

_args = None


def options():
    global _args
    if _args is None:
        parser = argparse.ArgumentParser()
        parser.add_argument("--bundle", required=True)
        parser.add_argument("--testbin", required=True)
        parser.add_argument("--root", required=True)
        _args, _ = parser.parse_known_args()
    return _args


def main():
    """unittest.main without our own options on its command line, with the
    desktop held from the first test to the last."""
    options()
    with DesktopHolder():
        unittest.main(argv=[sys.argv[0]], verbosity=2)


_wine_env = None


def wine_env():
    """The process environment plus the build's Wine variables; starts Xvfb and
    the persistent wineserver if they are not running."""
    global _wine_env
    if _wine_env is None:
        script = os.path.join(options().root, "scripts", "wine-env.sh")
        subprocess.run(["bash", script, "init"], check=True, stdout=subprocess.DEVNULL)
        dump = subprocess.run(["bash", "-c", 'ORVANI_WINE_ENV_ONLY=1 source "$0"; env -0', script],
                              check=True, capture_output=True).stdout
        _wine_env = dict(item.split("=", 1) for item in dump.decode().split("\0") if "=" in item)
    return dict(_wine_env)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(args, env=None, timeout=60, **kwargs):
    return subprocess.run(["wine"] + list(args), env=env or wine_env(), timeout=timeout,
                          capture_output=True, stdin=subprocess.DEVNULL, **kwargs)


def winctl(*args):
    """Runs winctl.exe; returns (exit status, {key: value})."""
    result = wine([os.path.join(options().testbin, "winctl.exe")] + [str(a) for a in args])
    fields = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        if "=" in line:
            key, value = line.strip().split("=", 1)
            fields[key] = value
    return result.returncode, fields


def numbers(text):
    return tuple(int(part) for part in text.split(","))


def parse_trace(path):
    """[(event, {key: bytes value unescaped})] in file order."""
    lines = []
    if not os.path.exists(path):
        return lines
    with open(path, "rb") as f:
        for raw in f.read().split(b"\n"):
            if not raw:
                continue
            parts = raw.split(b" ")
            fields = {}
            for part in parts[1:]:
                key, _, value = part.partition(b"=")
                fields[key.decode()] = unquote_to_bytes(value)
            lines.append((parts[0].decode(), fields))
    return lines


def text(value):
    return value.decode("utf-8")


class DesktopHolder:
    """A winctl.exe that keeps a hidden window on the prefix's desktop until
    the block ends, so that every Wine process the tests start shares one
    desktop and one wineserver.

    Without it, the prefix is empty between two tests: Wine then closes the
    desktop (one second after the last process other than explorer.exe left
    it). A program started in that moment lands on the old desktop and a
    winctl.exe started a little later on the new one, where the program's
    window cannot be found.

    The holder itself can start in such a moment: it counts only once a
    winctl.exe started after it finds its window."""

    ATTEMPTS = 5

    def __enter__(self):
        for _ in range(self.ATTEMPTS):
            process = subprocess.Popen(
                ["wine", os.path.join(options().testbin, "winctl.exe"), "hold", HOLDER_CLASS],
                env=wine_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL)
            window = self._announced_window(process, timeout=60)
            if window is not None:
                status, info = winctl("info", HOLDER_CLASS)
                if status == 0 and int(info["hwnd"], 16) == window:
                    self.process = process
                    return self
            self._end(process)
        raise RuntimeError(f"no winctl.exe holder shared the desktop in {self.ATTEMPTS} attempts")

    def __exit__(self, *exception):
        self._end(self.process)
        return False

    @staticmethod
    def _announced_window(process, timeout):
        """The window handle that `winctl hold` prints once its window exists;
        None if it ends or says nothing within timeout seconds."""
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout):
                return None
        line = process.stdout.readline().decode(errors="replace").strip()
        key, _, value = line.partition("=")
        return int(value, 16) if key == "holder" and value else None

    @staticmethod
    def _end(process):
        """Ends a holder: it quits when its standard input ends."""
        process.stdin.close()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()


class Run:
    """One Orvani.exe process with a trace file of its own."""

    def __init__(self, bundle=None, args=(), env=None, launcher_tail=None, launcher_options=None):
        """With launcher_tail or launcher_options the program is started by
        launcher.exe (options such as "--debug", "--console", "--no-console";
        the tail is the rest of its command line, see tools/launcher.cpp)."""
        self.bundle = bundle or options().bundle
        environment = wine_env()
        self.workdir = tempfile.mkdtemp(prefix="orvani-test-")
        self.trace_path = os.path.join(self.workdir, "trace.txt")
        environment["ORVANI_STANDIN_TRACE"] = windows_path(self.trace_path)
        environment.update(env or {})
        exe = os.path.join(self.bundle, "Orvani.exe")
        if launcher_tail is None and launcher_options is None:
            command = ["wine", exe] + list(args)
        else:
            command = (["wine", os.path.join(options().testbin, "launcher.exe")]
                       + list(launcher_options or []) + [windows_path(exe)]
                       + ([launcher_tail] if launcher_tail is not None else []))
        # Output goes to files, read once the program has ended: a process that
        # it starts inherits its standard streams and may outlive it (Wine
        # starts explorer.exe with the standard error of the first process
        # that needs the desktop's window), so the end of a pipe would mark
        # that process's end, not the program's.
        self.output_paths = [os.path.join(self.workdir, name) for name in ("stdout", "stderr")]
        with open(self.output_paths[0], "wb") as stdout, open(self.output_paths[1], "wb") as stderr:
            # The bundle's data paths are relative: the program runs in its folder.
            self.process = subprocess.Popen(command, cwd=self.bundle, env=environment,
                                            stdin=subprocess.DEVNULL, stdout=stdout,
                                            stderr=stderr)
        self.stdout = self.stderr = b""

    def wait_window(self, visible=False, timeout_ms=20000):
        args = ["wait", WINDOW_CLASS, timeout_ms] + (["visible"] if visible else [])
        status, info = winctl(*args)
        if status != 0:
            self.finish(timeout=5)
            raise AssertionError(f"no window (winctl {status}); stderr: {self.stderr!r}")
        # The window exists before its content: wait until the view is attached
        # (the redraw is forced right after) before looking at it.
        self.wait_trace(lambda lines: any(e == "view_controller.force_redraw" for e, _ in lines))
        status, info = winctl("info", WINDOW_CLASS)
        if status != 0:
            raise AssertionError(f"window gone (winctl {status})")
        return info

    def wait_trace(self, predicate, timeout=10.0):
        """Polls the trace until predicate(lines) holds; returns the lines."""
        deadline = time.monotonic() + timeout
        while True:
            lines = parse_trace(self.trace_path)
            if predicate(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def close(self, timeout=20):
        winctl("post", WINDOW_CLASS, WM_CLOSE)
        return self.finish(timeout)

    def finish(self, timeout=20):
        """Waits for the program to end; its output is then in stdout and
        stderr. Returns its exit status."""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self._read_output()
            raise AssertionError("Orvani.exe did not end in time")
        self._read_output()
        return self.process.returncode

    def _read_output(self):
        with open(self.output_paths[0], "rb") as stdout, open(self.output_paths[1], "rb") as stderr:
            self.stdout, self.stderr = stdout.read(), stderr.read()

    def trace(self):
        return parse_trace(self.trace_path)

    def cleanup(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.workdir, ignore_errors=True)


@contextlib.contextmanager
def orvani(**kwargs):
    run = Run(**kwargs)
    try:
        yield run
    finally:
        run.cleanup()


@contextlib.contextmanager
def registry_value(key, name, kind, value):
    """Sets (or, with value None, deletes) a registry value of the prefix for
    the block's duration and puts the original back afterwards."""
    query = wine(["reg", "query", key, "/v", name])
    original = None
    if query.returncode == 0:
        for line in query.stdout.decode(errors="replace").splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[0] == name:
                original = (parts[1], parts[2])

    def put(kind_, data):
        if data is None:
            wine(["reg", "delete", key, "/v", name, "/f"])
        else:
            result = wine(["reg", "add", key, "/v", name, "/t", kind_, "/d", str(data), "/f"])
            assert result.returncode == 0, result.stderr

    put(kind, value)
    try:
        yield
    finally:
        if original is None:
            put(kind, None)
        else:
            put(original[0], int(original[1], 0) if original[0] == "REG_DWORD" else original[1])
