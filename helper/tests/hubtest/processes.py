"""The machine's processes, read from /proc: who runs what, for whom, and how
big. Only Linux processes; Wine's processes are Linux processes too."""

import ctypes
import os
import signal

PR_SET_CHILD_SUBREAPER = 36


def command_lines():
    """{pid: command line} of every process that can be read, arguments joined
    by one blank (as ps shows them); a zombie's is empty."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                raw = f.read()
        except OSError:
            continue
        found[int(name)] = raw.rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    return found


def pids_running(text):
    """Pids whose command line contains `text`, compared without case."""
    wanted = text.lower()
    return [pid for pid, line in command_lines().items() if wanted in line.lower()]


def image(pid):
    """The resolved path of the file the process runs; None for a zombie or
    once it is gone."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def state(pid):
    """(state letter, parent pid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def started_seconds_ago(pid):
    """How long ago the process started; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
        with open("/proc/uptime") as f:
            return float(f.read().split()[0]) - started
    except (OSError, ValueError, IndexError):
        return None


def environment(pid):
    """The environment the process started with ({bytes: bytes}); {} when unreadable."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
    except OSError:
        return {}


def wine_prefix(pid):
    """The resolved Wine prefix a process runs in (its WINEPREFIX), or None."""
    prefix = environment(pid).get(b"WINEPREFIX")
    return os.path.realpath(prefix.decode(errors="replace")) if prefix else None


def wine_image_pids(name, prefix):
    """Pids of the Wine processes of the prefix `prefix` whose program is `name`
    (".exe" may be left out). Matched on the image's file name, so a command
    line that merely mentions the program (a compiler, an editor) is not one."""
    wanted = name.lower() if name.lower().endswith(".exe") else name.lower() + ".exe"
    prefix = os.path.realpath(prefix)
    pids = []
    for pid, line in command_lines().items():
        lowered = line.strip().lower()
        if ".exe" not in lowered:
            continue
        image = lowered[:lowered.index(".exe") + 4].replace("\\", "/").rsplit("/", 1)[-1]
        if image != wanted:
            continue
        # Every Wine process carries its prefix in its environment, the ones
        # the service manager starts included.
        if wine_prefix(pid) == prefix:
            pids.append(pid)
    return pids


def figures(pid):
    """VmRSS and VmSize in bytes, Threads, and the number of open descriptors
    ("fds") of a process; {} once it is gone."""
    found = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "VmSize"):
                    found[name] = int(value.split()[0]) * 1024
                elif name == "Threads":
                    found[name] = int(value)
        found["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return {}
    return found


def kill(pids):
    """SIGKILL to each pid; one that has already ended is no error."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def become_subreaper():
    """Makes this process the parent of every orphan among its descendants, so
    that a program whose server ended (or whose own parent ended) stays in this
    process's tree and can be found there. Linux only; no error is raised when
    the call is refused (descendants then simply pass to init)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def descendants(root=None):
    """Pids of every process below `root` (default: this process)."""
    root = os.getpid() if root is None else root
    children = {}
    for pid in command_lines():
        s = state(pid)
        if s is not None:
            children.setdefault(s[1], []).append(pid)
    found, queue = [], [root]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found
