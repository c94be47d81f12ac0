"""The server under test, shared by the test modules of one run.

configure() runs before the test modules are imported: they take PORT, the
port the server under test answers on, at import. Under Wine that is the
service's 127.0.0.1:47890; natively, a port that was free when the foreground
server started. The server is started at once, so that a port held by another
program ends the run before any test.

The server starts programs only from its own folder: under Wine helper.exe is
installed, with the sample program and its library, into a folder of its own
whose name has a blank and non-ASCII letters; the native runner is given such
a folder with --program-folder.

The limits the tests check (hubtest.limits) are the build's own, as its
hub_devserver prints them: under Wine the Windows hub_devserver.exe beside
helper.exe, run in the service's prefix, since a native build need not
exist there (and could be of other sources)."""

import hashlib
import os
import shutil
import tempfile

from hubtest import limits
from hubtest.targets import ForegroundServer, WineService

target = None
digest = None
PORT = None
folder = None  # the server's folder, a local path
FOLDER_NAME = "Orvani h\u00e9lper \u00fcn\u00ef"


def configure(args):
    global target, digest, PORT, folder
    if args.mode == "wine":
        target = WineService(args.repo, os.path.join(args.bin_dir, "helper.exe"), args.bin_dir)
        # In the prefix's Program Files, where an installer puts it: the
        # service's current directory (C:\windows\system32) is on that drive,
        # so a relative path can lead into the folder.
        folder = os.path.join(target.wine.env["WINEPREFIX"], "drive_c", "Program Files", FOLDER_NAME)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name in ("helper.exe", "sample_program.exe", "sample_library.dll"):
            shutil.copy(os.path.join(args.bin_dir, name), folder)
        target.helper = os.path.join(folder, "helper.exe")
        limits.load(["wine", os.path.join(args.bin_dir, "hub_devserver.exe")], env=target.wine.env)
    else:
        folder = os.path.join(tempfile.mkdtemp(prefix="orvani-e2e-service-"), FOLDER_NAME)
        os.makedirs(folder)
        shutil.copy(os.path.join(args.bin_dir, "sample_program"), folder)
        devserver = args.devserver or os.path.join(args.bin_dir, "hub_devserver")
        limits.load([devserver])
        target = ForegroundServer(devserver, args.bin_dir, port=0, program_folder=folder)
    target.start()
    PORT = target.port
    with open(target.program("sample_program"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()


def installed(name):
    """The local path of program `name` in the server's folder."""
    return os.path.join(folder, os.path.basename(target.program(name)))


def ensure_running():
    if not target.running():
        target.start()


def shutdown():
    if target is not None:
        try:
            target.stop()
        finally:
            target.kill_programs("sample_program")
