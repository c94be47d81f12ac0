"""The server under test, shared by the test modules of one run.

configure() runs before the test modules are imported: they take PORT, the
port the server under test answers on, at import. Under Wine that is the
service's 127.0.0.1:47890; natively, a port that was free when the foreground
server started. The server is started at once, so that a port held by another
program ends the run before any test."""

import hashlib
import os

from hubtest.targets import ForegroundServer, WineService

target = None
digest = None
PORT = None


def configure(args):
    global target, digest, PORT
    if args.mode == "wine":
        target = WineService(args.repo, os.path.join(args.bin_dir, "helper.exe"), args.bin_dir)
    else:
        target = ForegroundServer(args.devserver or os.path.join(args.bin_dir, "hub_devserver"), args.bin_dir,
                                  port=0)
    target.start()
    PORT = target.port
    with open(target.program("sample_program"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()


def ensure_running():
    if not target.running():
        target.start()


def shutdown():
    if target is not None:
        try:
            target.stop()
        finally:
            target.kill_programs("sample_program")
