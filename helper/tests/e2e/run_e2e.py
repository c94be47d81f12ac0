#!/usr/bin/python3
"""End-to-end tests of the HTTP API and the service.

  run_e2e.py wine   --repo R --bin-dir D   helper.exe under Wine's service manager, on 127.0.0.1:47890
  run_e2e.py native --repo R --bin-dir D   the native foreground runner (hub_devserver), on a free port

Every test talks to the server over real sockets, HTTP/1.1 and h2c. A port
the server needs that another program holds ends the run at once, with a
message naming the port and its holder. The package hubtest (helper/tests)
must be importable: PYTHONPATH=helper/tests."""

import argparse
import os
import sys
import unittest

import context
from hubtest.ports import PortTaken

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["wine", "native"])
    parser.add_argument("--repo", required=True)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--devserver")
    parser.add_argument("-k", dest="pattern", action="append", help="only tests whose name contains this")
    args = parser.parse_args()
    try:
        try:
            context.configure(args)
            loader = unittest.TestLoader()
            if args.pattern:
                loader.testNamePatterns = [f"*{p}*" for p in args.pattern]
            suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
            result = unittest.TextTestRunner(verbosity=2, failfast=False).run(suite)
        finally:
            context.shutdown()
    except PortTaken as e:
        sys.exit(f"error: {e}")
    ran = result.testsRun
    # A test whose subtests fail appears once per failed subtest: count tests.
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    print(f"{ran - failed - len(result.skipped)} passed, {failed} failed, {len(result.skipped)} skipped")
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
