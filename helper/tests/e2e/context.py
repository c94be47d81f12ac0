"""The server under test, shared by the test modules of one run."""

import hashlib
import os

from hubtest.targets import ForegroundServer, WineService, port_open

target = None
digest = None


def configure(args):
    global target, digest
    if args.mode == "wine":
        target = WineService(args.repo, os.path.join(args.bin_dir, "helper.exe"), args.bin_dir)
    else:
        target = ForegroundServer(args.devserver or os.path.join(args.bin_dir, "hub_devserver"), args.bin_dir)
    with open(target.program("sample_program"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()


def ensure_running():
    if not port_open():
        target.start()


def shutdown():
    if target is not None:
        try:
            target.stop()
        finally:
            target.kill_programs("sample_program")
