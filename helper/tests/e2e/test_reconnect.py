"""Clients that reconnect all the time: the server keeps accepting.

Several clients at once, over HTTP/1.1 and h2c, each opening a connection,
sending 1 to 20 GET /ping over it, closing it and connecting again, for
DURATION seconds. A connection that is left in the listener's backlog shows as
a client that gets no answer: any request unanswered for STALL seconds, or
answered wrongly, fails the test at once."""

import random
import threading
import time
import unittest

import context
from context import PORT
from hubtest.clients import H2, Http1

DURATION = 20.0
STALL = 3.0  # a connect or reply this late is a connection nobody accepts
CLIENTS = 8  # half HTTP/1.1, half h2c
PER_CONNECTION = (1, 20)


class Reconnecting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        context.ensure_running()

    def test_clients_that_reconnect_every_few_requests_are_all_answered(self):
        digest = context.digest.encode()
        stop = threading.Event()
        lock = threading.Lock()
        done = {"requests": 0, "connections": 0}
        failures = []

        def client(seed):
            rng = random.Random(seed)
            h2 = seed % 2 == 1
            deadline = time.monotonic() + DURATION
            answered = 0
            while not stop.is_set() and time.monotonic() < deadline:
                count = rng.randint(*PER_CONNECTION)
                began = time.monotonic()
                try:
                    conn = H2(PORT, timeout=STALL) if h2 else Http1(PORT, timeout=STALL)
                    try:
                        for _ in range(count):
                            began = time.monotonic()
                            r = conn.request("GET", "/ping")
                            if (r.status, r.body) != (200, digest):
                                raise AssertionError(f"reply {r!r}")
                            answered += 1
                    finally:
                        conn.close()
                except Exception as e:  # a stall shows as a time-out of the connect or the read
                    with lock:
                        failures.append(f"{'h2c' if h2 else 'HTTP/1.1'} client {seed}, after {answered} requests: "
                                        f"{e!r} {time.monotonic() - began:.1f} s into the request")
                    stop.set()
                    return
                with lock:
                    done["requests"] += count
                    done["connections"] += 1

        threads = [threading.Thread(target=client, args=(seed,)) for seed in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"\n  {done['requests']} requests on {done['connections']} connections from {CLIENTS} clients "
              f"in {DURATION:g} s", flush=True)
        if failures:
            self.fail(f"after {done['requests']} requests answered:\n" + "\n".join(failures))
        self.assertGreater(done["connections"], CLIENTS)
