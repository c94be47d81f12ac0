"""What the end-to-end tests, the soak and stress runs and the benchmarks share
to drive the hub: HTTP/1.x and h2c clients (clients), the server under test
(targets), waits on conditions and on the log (waits), the processes of the
machine (processes), and who holds a port (ports).

Import it as a package with helper/tests on the module path, e.g.
  PYTHONPATH=helper/tests /usr/bin/python3 helper/tests/soak/soak.py ..."""
