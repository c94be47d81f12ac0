"""Waiting for a condition, and for a line to reach the hub's log."""

import time

from hubtest.clients import Http1


def wait_until(predicate, timeout=30.0, step=0.1):
    """Polls `predicate` every `step` seconds until it holds or `timeout` has
    passed; returns its last value (asked once more at the end)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def log_entries(port):
    """The entries of GET /logs on a new connection, each without its line
    feed. Raises AssertionError unless the reply is 200 with text/plain."""
    conn = Http1(port)
    try:
        r = conn.request("GET", "/logs")
    finally:
        conn.close()
    assert r.status == 200 and r.headers.get("content-type") == "text/plain", r
    return r.text[:-1].split("\n\n") if r.text else []


def wait_for_line(port, line, timeout=20.0, step=0.1):
    """Waits until `line` is one of the log's entries; raises AssertionError
    naming the last entries when it never arrives."""
    if not wait_until(lambda: line in log_entries(port), timeout, step):
        raise AssertionError(f"{line!r} never reached the log: {log_entries(port)[-10:]!r}")
