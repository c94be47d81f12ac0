"""The server under test: the service under Wine's service manager, or the
native foreground runner. Both serve 127.0.0.1:47890 with the same routes."""

import os
import socket
import subprocess
import tempfile

from hubtest import processes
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
    def __init__(self, repo):
        self.repo = repo
        # The script's variables as it exports them when sourced: values are
        # taken whole, so a prefix path with blanks stays one value.
        script = os.path.join(repo, "scripts", "wine-env.sh")
        dump = subprocess.run(["bash", "-c", 'ORVANI_WINE_ENV_ONLY=1 source "$0"; env -0', script],
                              check=True, capture_output=True).stdout
        self.env = dict(item.split("=", 1) for item in dump.decode().split("\0") if "=" in item)
        subprocess.run([os.path.join(repo, "scripts", "wine-env.sh"), "init"], check=True, env=self.env,
                       stdout=subprocess.DEVNULL)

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
        return subprocess.run(["winepath", "-w", path], env=self.env, capture_output=True, text=True,
                              check=True).stdout.strip()

    def sc(self, *args):
        return self.run("sc", *args)

    def sc_state(self):
        out = self.sc("query", SERVICE).stdout
        return out

    def processes(self, name):
        """Linux pids of Wine processes running `name` in this prefix."""
        return processes.wine_image_pids(name, self.env["WINEPREFIX"])


class WineService:
    """helper.exe registered and started as OrvaniHelperService."""

    windows = True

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
        self.clear_time_wait()
        self.install()
        self.wine.sc("start", SERVICE)
        if wait_port and not wait_until(port_open, 60):
            raise RuntimeError("the service did not start listening: " + self.wine.sc_state())

    def stop(self):
        self.wine.sc("stop", SERVICE)
        wait_until(lambda: not port_open(), 30)
        wait_until(lambda: not self.wine.processes("helper.exe"), 30)
        self.wine.sc("delete", SERVICE)

    def kill_programs(self, name):
        """Ends the processes of this prefix running `name`."""
        processes.kill(self.wine.processes(name))


class ForegroundServer:
    """The native foreground runner of the hub (Linux)."""

    windows = False

    def __init__(self, devserver, bin_dir, program_folder=None):
        self.devserver = devserver
        self.bin_dir = bin_dir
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
        folder = ["--program-folder", self.program_folder] if self.program_folder else []
        self.proc = subprocess.Popen([self.devserver, "--port", str(PORT), *folder], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if wait_port and not wait_until(lambda: port_open() or self.proc.poll() is not None, 30) or \
                self.proc.poll() is not None:
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            raise RuntimeError("the foreground server did not start listening: " + err)

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        wait_until(lambda: not port_open(), 10)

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
