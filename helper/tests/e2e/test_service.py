"""helper.exe under Wine's service manager: start, controls, stop, failures."""

import json
import os
import re
import socket
import subprocess
import time
import unittest

import context
from hubtest.clients import Http1, get1, post1
from hubtest.targets import PORT, SERVICE, port_open
from hubtest.waits import wait_until


def try_bind(sock):
    try:
        sock.bind(("127.0.0.1", PORT))
        return True
    except OSError:
        return False


# Wine cuts a long string and ends it with "... instead of ".
EVENT_LINE = re.compile(r'^[0-9a-f]+:(err|warn|trace):eventlog:ReportEventW L"(.*)"(?:\.\.\.)?$')


def restart_with_event_log(wine, log_path):
    """Ends every process of the prefix and starts it again with Wine's eventlog
    channel on. Wine's ReportEventW writes each string there (err: errors,
    warn: warnings, trace: information), and the services the prefix starts
    inherit the standard error of its first process: `log_path`."""
    subprocess.run(["wineserver", "-k"], env=wine.env, check=False)
    subprocess.run(["wineserver", "-w"], env=wine.env, check=False, timeout=60)
    # Before any other Wine process, and waited for: it returns once its
    # socket is ready. A `wine` that came first would start a server that ends
    # with its last client, taking the service manager with it.
    subprocess.run(["wineserver", "-p"], env=wine.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=60)
    with open(log_path, "wb") as log:
        subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=dict(wine.env, WINEDEBUG="-all,+eventlog"),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, timeout=120, check=False)


def logged_events(log_path):
    """[(level, text)] of the events written so far; text as Wine escapes it
    (a line feed is \\n, a backslash \\\\, a quote \\"), cut after about 300
    characters."""
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return [(m[1], m[2]) for m in map(EVENT_LINE.match, f.read().splitlines()) if m]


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
        log_path = os.path.join(self.t.work, "events-port-taken.log")
        restart_with_event_log(self.wine, log_path)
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
            # The stop report tells the service manager why: STOPPED with
            # ERROR_SERVICE_SPECIFIC_ERROR (1066) and the socket error, where a
            # silent end left it RUNNING with exit codes 0.
            query = self.query()
            self.assertIn("STOPPED", query)
            self.assertRegex(query, r"WIN32_EXIT_CODE\s*:\s*1066\b")
            self.assertRegex(query, r"SERVICE_EXIT_CODE\s*:\s*10048\b")
            # The event log has the fatal text as standard error has it.
            errors = [text for level, text in logged_events(log_path) if level == "err"]
            self.assertEqual(len(errors), 1, logged_events(log_path))
            self.assertRegex(errors[0], r"^thread '.*' failed at .*server\.cpp:\d+:\d+:\\nerror binding to "
                                        r"127\.0\.0\.1:47890: error creating server listener: .*\(os error 10048\)$")
            started = [text for level, text in logged_events(log_path) if level == "trace"]
            self.assertEqual(len(started), 1, logged_events(log_path))
            self.assertRegex(started[0], r"^OrvaniHelperService \S+ started on 127\.0\.0\.1:47890; .* digest "
                                         r"[0-9a-f]{64}\.$")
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
        def burst():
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

        burst()
        if not port_open() and self.wine.manager_restarted():
            # Every process of the prefix ended, the service manager's too:
            # Wine's doing, which no act of the service can cause. Once more in
            # a fresh prefix server; a service that loses its listener fails
            # both times.
            print(f"the prefix's processes all ended during the burst: {self.wine.sc_state()}; once more")
            self.wine.restart()
            burst()
        # Said in full when it fails: whether the service process still lives
        # and what the service manager shows tell a lost listener from an ended
        # service.
        self.assertTrue(port_open(), f"127.0.0.1:{PORT} refuses connections after the burst; helper.exe "
                                     f"processes: {self.wine.processes('helper.exe')}; {self.wine.sc_state()}")
        self.assertEqual(get1(PORT, "/ping").status, 200)


@wine_only
class RefusedStartsInTheEventLog(unittest.TestCase):
    def setUp(self):
        self.t = context.target
        self.wine = self.t.wine

    def tearDown(self):
        self.t.stop()
        self.wine.restart()  # the prefix without the event channel
        context.ensure_running()

    def test_each_refusal_is_a_warning_with_its_path_ten_a_minute_then_a_summary(self):
        self.t.stop()
        log_path = os.path.join(self.t.work, "events-refused.log")
        restart_with_event_log(self.wine, log_path)
        self.t.start()
        warnings = lambda: [text for level, text in logged_events(log_path) if level == "warn"]
        # A file that is not the allowed program, and one that does not exist.
        paths = [self.t.server_path(self.t.program("hub_devserver" if i % 2 else "service_control"))
                 if i < 2 else f"C:/missing/refused-{i}.exe" for i in range(11)]
        for path in paths:
            r = post1(PORT, "/start", body=json.dumps({"path": path, "arg": "x"}))
            self.assertEqual(r.status, 200)
            self.assertNotEqual(r.text, "", path)
        self.assertTrue(wait_until(lambda: len(warnings()) >= 10, 10), warnings())
        time.sleep(1)
        got = warnings()
        self.assertEqual(len(got), 10, "the eleventh within a minute is left out: " + repr(got))
        for path, text in zip(paths, got):
            escaped = path.replace("\\", "\\\\")
            self.assertTrue(text.startswith('A start request for \\"' + escaped + '\\" did not start the program: '),
                            (path, text))
        # The summary follows once the first warning is a minute old.
        self.assertTrue(wait_until(lambda: len(warnings()) == 11, 80), warnings())
        self.assertEqual(warnings()[10], "1 start request that did not start the program was left out of the event "
                                         "log: at most 10 are written a minute.")
        self.assertEqual(get1(PORT, "/ping").status, 200)
        self.wine.sc("stop", SERVICE)
        self.assertTrue(wait_until(lambda: ("trace", "OrvaniHelperService stopped on request.")
                                   in logged_events(log_path), 20), logged_events(log_path))
