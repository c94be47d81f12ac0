"""The server under test: the service under Wine's service manager (on
127.0.0.1:47890), or the native foreground runner (on a port of its own, or
one it is given). Both serve the same routes. Each start checks that the
process answering is the one it started, and a port held by another program
stops the start at once with a message naming the port and its holder."""

import os
import re
import select
import socket
import subprocess
import tempfile
import time

from hubtest import ports, processes
from hubtest.ports import PortTaken
from hubtest.waits import wait_until

PORT = 47890
SERVICE = "OrvaniHelperService"


def port_open(port=PORT):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class WineEnv:
    """A Wine prefix of this build: the one WINEPREFIX names, or the build's
    own (build/wine/prefix, the one `make run` uses) with `own_prefix`. With
    `start`, Xvfb and the prefix's persistent server are started (and the
    prefix made when it is missing)."""

    def __init__(self, repo, own_prefix=False, start=True):
        self.repo = repo
        base = {k: v for k, v in os.environ.items() if not (own_prefix and k == "WINEPREFIX")}
        # The script's variables as it exports them when sourced: values are
        # taken whole, so a prefix path with blanks stays one value.
        script = os.path.join(repo, "scripts", "wine-env.sh")
        dump = subprocess.run(["bash", "-c", 'ORVANI_WINE_ENV_ONLY=1 source "$0"; env -0', script], env=base,
                              check=True, capture_output=True).stdout
        self.env = dict(item.split("=", 1) for item in dump.decode().split("\0") if "=" in item)
        if start:
            subprocess.run([script, "init"], check=True, env=self.env, stdout=subprocess.DEVNULL)

    def holds(self, port):
        """True when a process of this prefix holds `port`."""
        prefix = os.path.realpath(self.env["WINEPREFIX"])
        return any(processes.wine_prefix(pid) == prefix for pid in ports.holders(port))

    def restart(self):
        """Ends every process of the prefix and starts its server again. Wine's
        service manager keeps showing a service RUNNING after its process died
        without reporting a stop, and then refuses to start it again."""
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False, timeout=60)
        subprocess.run([os.path.join(self.repo, "scripts", "wine-env.sh"), "init"], check=True, env=self.env,
                       stdout=subprocess.DEVNULL)

    def run(self, *args, timeout=120, check=False, **kw):
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, text=True, timeout=timeout,
                              check=check, stdin=subprocess.DEVNULL, **kw)

    def winpath(self, path):
        """The Windows path of local `path` in this prefix, taken from the
        prefix's drive links as Wine takes it, with no Wine process: under
        load `winepath` now and then ended with status 1 and printed nothing.
        A drive other than Z: (the whole file system) is preferred."""
        devices = os.path.join(self.env["WINEPREFIX"], "dosdevices")
        roots = []
        for name in sorted(os.listdir(devices)):
            if re.fullmatch(r"[a-z]:", name):
                roots.append((os.path.realpath(os.path.join(devices, name)), name.upper()))
        candidates = []
        for local in dict.fromkeys([os.path.abspath(path), os.path.realpath(path)]):
            for root, drive in roots:
                if local == root or local.startswith(root.rstrip("/") + "/"):
                    rest = local[len(root):].strip("/")
                    candidates.append((drive == "Z:", -len(root), drive + "\\" + rest.replace("/", "\\")))
        if not candidates:
            raise RuntimeError(f"{path} lies on no drive of {self.env['WINEPREFIX']}")
        return min(candidates)[2]

    def sc(self, *args):
        return self.run("sc", *args)

    def sc_state(self):
        out = self.sc("query", SERVICE).stdout
        return out

    def manager_restarted(self):
        """True when the prefix's service manager is a new one that has never
        started the service (ERROR_SERVICE_NEVER_STARTED, 1077) while no
        helper.exe runs: every process of the prefix ended, the service
        manager's too, which no act of the service can cause (a service that
        dies stays RUNNING here; one that fails reports 1066)."""
        return not self.processes("helper.exe") and bool(re.search(r"WIN32_EXIT_CODE\s*:\s*1077\b", self.sc_state()))

    def processes(self, name):
        """Linux pids of Wine processes running `name` in this prefix."""
        return processes.wine_image_pids(name, self.env["WINEPREFIX"])


def free_service_port(repo):
    """Makes 127.0.0.1:47890 free for a service under test. The build's own
    service, which `make run` leaves running, is stopped; anything else that
    holds the port raises PortTaken, which names the holder."""
    if not ports.held(PORT):
        return
    build = WineEnv(repo, own_prefix=True, start=False)
    if build.holds(PORT):
        build.sc("stop", SERVICE)
        wait_until(lambda: not build.holds(PORT), 30)
    ports.require_free(PORT)


class WineService:
    """helper.exe registered and started as OrvaniHelperService."""

    windows = True
    port = PORT

    def __init__(self, repo, helper_exe, bin_dir):
        self.wine = WineEnv(repo)
        self.helper = helper_exe
        self.bin_dir = bin_dir
        self.work = tempfile.mkdtemp(prefix="orvani-e2e-")

    def server_path(self, local_path):
        return self.wine.winpath(local_path)

    def program(self, name):
        return os.path.join(self.bin_dir, name + ".exe")

    def install(self, exe=None):
        self.wine.sc("stop", SERVICE)
        self.wine.sc("delete", SERVICE)
        # Quoted, as an installation must register it: unquoted, a path with a
        # blank would let "C:\Program.exe" run as the service.
        result = self.wine.sc("create", SERVICE, "binPath=", '"%s"' % self.wine.winpath(exe or self.helper))
        if result.returncode != 0:
            raise RuntimeError(f"sc create failed: {result.stdout}{result.stderr}")

    @staticmethod
    def clear_time_wait():
        """Under Wine the service's bind follows Linux rules: a connection the
        service closed first keeps 127.0.0.1:47890 in TIME_WAIT for a minute and
        the next bind fails (Windows has no such rule). Such leftovers belong to
        no process; drop them, or wait them out where the kernel cannot."""
        subprocess.run(["ss", "-K", "-t", "state", "time-wait", "sport", "=", f":{PORT}"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

        def clear():
            out = subprocess.run(["ss", "-Htn", "state", "time-wait", "sport", "=", f":{PORT}"],
                                 capture_output=True, text=True).stdout
            return not out.strip()

        wait_until(clear, 75, 0.5)

    def start(self, wait_port=True):
        """Registers and starts the service, once its own earlier run (in this
        prefix) has ended and the port is free. With `wait_port`, waits until
        it listens and checks that the listener is a process of this prefix."""
        self.wine.sc("stop", SERVICE)
        wait_until(lambda: not self.wine.processes("helper.exe"), 30)
        self.clear_time_wait()
        free_service_port(self.wine.repo)
        self.install()
        self.wine.sc("start", SERVICE)
        if not wait_port:
            return
        if not wait_until(port_open, 60) and self.wine.manager_restarted():
            # Now and then, after a prefix restart, Wine's processes of the
            # prefix all end at once and the new service manager refuses to
            # start the service for a while; a fresh prefix server starts it.
            print(f"the prefix's processes all ended before the service listened: {self.wine.sc_state()}; "
                  "once more in a fresh prefix server", flush=True)
            self.wine.restart()
            self.install()
            self.wine.sc("start", SERVICE)
        if not wait_until(port_open, 60):
            raise RuntimeError("the service did not start listening: " + self.wine.sc_state())
        self.check_listener()

    def serving(self):
        """True when 127.0.0.1:47890 is served by a Wine process of this
        prefix (the socket's descriptor lives in the service process or in the
        prefix's wineserver)."""
        return self.wine.holds(PORT)

    def check_listener(self):
        if not self.serving():
            raise PortTaken(f"127.0.0.1:{PORT} answers, but not from the service started in "
                            f"{self.wine.env['WINEPREFIX']}: it is held by {ports.describe_holders(PORT)}")

    def running(self):
        return port_open(PORT) and self.serving()

    def stop(self):
        self.wine.sc("stop", SERVICE)
        wait_until(lambda: not self.serving(), 30)
        wait_until(lambda: not self.wine.processes("helper.exe"), 30)
        self.wine.sc("delete", SERVICE)

    def kill_programs(self, name):
        """Ends the processes of this prefix running `name`."""
        processes.kill(self.wine.processes(name))


class ForegroundServer:
    """The native foreground runner of the hub (Linux). With port 0 it serves
    on a port that is free when it starts, and keeps that port when started
    again; `port` tells which once it has started."""

    windows = False

    def __init__(self, devserver, bin_dir, port=PORT, program_folder=None):
        self.devserver = devserver
        self.bin_dir = bin_dir
        self.port = port
        self.program_folder = program_folder  # None: the runner's own folder
        self.proc = None
        self.work = tempfile.mkdtemp(prefix="orvani-e2e-")
        # The programs the server starts, and the children they leave behind,
        # stay below this process even after the server or their parent ended:
        # kill_programs finds them there and nowhere else.
        processes.become_subreaper()

    def server_path(self, local_path):
        return local_path

    def program(self, name):
        return os.path.join(self.bin_dir, name)

    def start(self, wait_port=True):
        """Starts the server and waits for the line that names the port it
        bound (it prints it once listening, so `wait_port` changes nothing).
        Raises PortTaken when the port it is to bind is held by another
        program, or when another process answers on the port it printed."""
        if self.port:
            ports.require_free(self.port)
        folder = ["--program-folder", self.program_folder] if self.program_folder else []
        self.proc = subprocess.Popen([self.devserver, "--port", str(self.port), *folder], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self._first_line(30)
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line.strip())
        if match is None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            err = self.proc.stderr.read().decode(errors="replace")
            self.proc = None
            raise RuntimeError(f"the foreground server did not start listening (it printed {line!r}): {err}")
        self.port = int(match[1])
        if not ports.listens(self.proc.pid, self.port):
            raise PortTaken(f"127.0.0.1:{self.port} is not served by the foreground server started "
                            f"(pid {self.proc.pid}) but by {ports.describe_holders(self.port)}")

    def _first_line(self, timeout):
        """The server's first line of standard output; "" when it ends or
        says nothing within `timeout` seconds."""
        out = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([out], [], [], remaining)[0]:
                break
            chunk = os.read(out, 4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\n", 1)[0].decode(errors="replace")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.proc = None
            wait_until(lambda: not ports.listening_inodes(self.port), 10)

    def kill_programs(self, name):
        """Ends the processes below this one that run this build's `name`,
        and collects those that became this process's children."""
        folders = [os.path.realpath(f) for f in (self.bin_dir, self.program_folder) if f]

        def ours_image(image):
            return os.path.basename(image) == name and any(image.startswith(f + os.sep) for f in folders)

        ours = [pid for pid in processes.descendants() if ours_image(processes.image(pid) or "")]
        processes.kill(ours)
        for pid in ours:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:  # not our child: its own parent collects it
                pass
