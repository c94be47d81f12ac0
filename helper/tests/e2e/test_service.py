"""helper.exe under Wine's service manager: start, controls, stop, failures."""

import json
import re
import socket
import time
import unittest

import context
from hubtest.clients import Http1, get1
from hubtest.targets import PORT, SERVICE, port_open
from hubtest.waits import wait_until


def try_bind(sock):
    try:
        sock.bind(("127.0.0.1", PORT))
        return True
    except OSError:
        return False


def wine_only(cls):
    return unittest.skipUnless(context.target is not None and context.target.windows, "needs Wine")(cls)


@wine_only
class ServiceLifecycle(unittest.TestCase):
    def setUp(self):
        self.t = context.target
        self.wine = self.t.wine

    def tearDown(self):
        context.ensure_running()

    def query(self):
        return self.wine.sc("query", SERVICE).stdout

    def test_stop_reports_stopped_with_exit_code_0_and_frees_the_port(self):
        context.ensure_running()
        self.assertIn("RUNNING", self.query())
        self.wine.sc("stop", SERVICE)
        self.assertTrue(wait_until(lambda: not port_open(), 20), "the port stayed bound after sc stop")
        self.assertTrue(wait_until(lambda: not self.wine.processes("helper.exe"), 20), "helper.exe still runs")
        self.assertTrue(wait_until(lambda: "STOPPED" in self.query(), 20), self.query())
        self.assertRegex(self.query(), r"WIN32_EXIT_CODE\s*:\s*0\b")
        self.t.stop()

    def test_stop_leaves_the_managed_program_running(self):
        context.ensure_running()
        conn = Http1(PORT)
        try:
            r = conn.request("POST", "/start", body=json.dumps(
                {"path": self.t.server_path(context.installed("sample_program")), "arg": "sleep"}))
            self.assertEqual((r.status, r.text), (200, ""))
        finally:
            conn.close()
        self.t.stop()
        time.sleep(1)
        self.assertTrue(self.wine.processes("sample_program.exe"), "the managed program ended with the service")
        self.t.kill_programs("sample_program")

    def control(self, code):
        """(ControlService's error or 0, the state it reported) for one control.
        Wine's sc.exe implements neither "interrogate" nor "control"."""
        r = self.wine.run(self.t.program("service_control"), SERVICE, str(code))
        self.assertEqual(r.returncode, 0, r)
        m = re.fullmatch(r"result=(\d+) state=(\d+)\s*", r.stdout)
        self.assertIsNotNone(m, r)
        return int(m[1]), int(m[2])

    def test_controls_other_than_stop(self):
        context.ensure_running()
        serving = self.wine.processes("helper.exe")
        self.assertEqual(len(serving), 1)
        # SERVICE_CONTROL_INTERROGATE: answered; the state stays SERVICE_RUNNING (4).
        self.assertEqual(self.control(4), (0, 4))
        # A user-defined control reaches the handler, which refuses it with
        # ERROR_CALL_NOT_IMPLEMENTED (120; the reply itself is checked in
        # helper_service_tests: Wine's service manager reports success whatever
        # the handler answered). The service goes on running and serving.
        result, state = self.control(128)
        self.assertIn(result, (0, 120))
        self.assertEqual(state, 4)
        self.assertIn("RUNNING", self.query())
        self.assertEqual(get1(PORT, "/ping").status, 200)
        self.assertEqual(self.wine.processes("helper.exe"), serving, "the service process changed")

    def test_started_from_a_console_prints_one_error_line(self):
        self.t.stop()
        result = self.wine.run(self.t.helper, timeout=120)
        self.assertEqual(result.returncode, 1, result)
        lines = [l for l in result.stderr.splitlines() if l.startswith("Error: ")]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("1063", lines[0])
        self.assertFalse(port_open())

    def test_port_taken_is_fatal(self):
        self.t.stop()
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Connections the service closed first linger in TIME_WAIT for a minute,
        # and Linux refuses the bind until they are gone.
        self.assertTrue(wait_until(lambda: try_bind(blocker), 90), "port 47890 stayed busy")
        blocker.listen(1)
        try:
            self.t.start(wait_port=False)
            self.assertTrue(wait_until(lambda: not self.wine.processes("helper.exe"), 30),
                            "helper.exe kept running without its port")
            # Under the service manager standard error goes nowhere: the same
            # server run in the foreground shows the message and the status.
            result = self.wine.run(self.t.program("hub_devserver"), "--port", str(PORT), timeout=60)
            self.assertNotEqual(result.returncode, 0)
            self.assertRegex(result.stderr, r"error binding to 127\.0\.0\.1:47890: error creating server listener: "
                                            r".* \(os error 10048\)")
        finally:
            blocker.close()
            self.wine.restart()

    def test_connect_and_reset_burst_does_not_end_serving(self):
        context.ensure_running()
        for _ in range(300):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            try:
                s.connect(("127.0.0.1", PORT))
            except OSError:
                pass
            s.close()  # linger 0: a reset
        time.sleep(0.5)
        self.assertEqual(get1(PORT, "/ping").status, 200)
