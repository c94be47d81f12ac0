"""Start, stop and logs end to end, with the sample program as the allowed program."""

import hashlib
import json
import os
import shutil
import time
import unittest
import uuid

import context
from context import PORT
from hubtest.clients import H2, Http1, post1
from hubtest import waits
from hubtest.waits import log_entries, wait_until

TEXT_UTF8 = "text/plain; charset=utf-8"
REFUSAL = ("The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
           "execution of applications with the SHA256 hash: {}.")


def post(target, body=None, headers=None):
    return post1(PORT, target, body, headers)


def start(path, arg, **kw):
    return post("/start", json.dumps({"path": path, "arg": arg}), **kw)


def logs():
    return log_entries(PORT)


def wait_for_line(line, timeout=20):
    waits.wait_for_line(PORT, line, timeout)


class StartStopLogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        context.ensure_running()
        t = context.target
        cls.program = t.server_path(t.program("sample_program"))
        cls.work = t.work
        # A copy of the allowed program in a folder with a blank in its name.
        folder = os.path.join(t.work, "copy dir")
        os.makedirs(folder, exist_ok=True)
        cls.copy_local = os.path.join(folder, os.path.basename(t.program("sample_program")))
        shutil.copy(t.program("sample_program"), cls.copy_local)
        cls.copy = t.server_path(cls.copy_local)

    def tearDown(self):
        post("/stop")

    def test_argument_arrives_exactly(self):
        for arg in ["", "a b\\\\", 'say "hi" \\"there\\"', "tab\there", "ünïcødé €", "plain"]:
            with self.subTest(arg=arg):
                marker = uuid.uuid4().hex
                r = start(self.copy, marker + arg)
                self.assertEqual((r.status, r.text, r.headers.get("content-type")), (200, "", TEXT_UTF8))
                wait_for_line("arg=" + marker + arg)

    def test_empty_argument_arrives_as_one_empty_argument(self):
        before = set(logs())

        def own_lines():
            """This program's lines, up to its "pid=" line (a sleeper's last), once it arrived."""
            lines = logs()
            for i, line in enumerate(lines):
                if line.startswith("pid=") and line not in before:
                    return lines[max(0, i - 2):i + 1]
            return None

        r = start(self.copy, "")
        self.assertEqual((r.status, r.text), (200, ""))
        self.assertTrue(wait_until(lambda: own_lines() is not None, 20), f"no new program in {logs()[-10:]!r}")
        self.assertEqual(own_lines()[:2], ["argc=2", "arg="])

    def test_other_files_are_refused_with_their_digest(self):
        other = os.path.join(self.work, "other.bin")
        with open(other, "wb") as f:
            f.write(b"not the allowed program")
        empty = os.path.join(self.work, "empty.bin")
        open(empty, "wb").close()
        rows = [
            (other, hashlib.sha256(b"not the allowed program").hexdigest()),
            (empty, hashlib.sha256(b"").hexdigest()),
            (os.path.join(self.work, "missing.exe"), ""),
            (self.work, ""),
        ]
        time.sleep(0.5)
        before = logs()
        for local, digest in rows:
            with self.subTest(path=local):
                r = start(context.target.server_path(local), "x")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.text, REFUSAL.format(digest, context.digest))
        self.assertEqual(logs(), before, "a refused start must not touch the log")

    def test_start_while_running_replaces_the_program(self):
        first, second = uuid.uuid4().hex, uuid.uuid4().hex
        self.assertEqual(start(self.copy, first).text, "")
        wait_for_line("arg=" + first)
        self.assertEqual(start(self.copy, second).text, "")
        wait_for_line("arg=" + second)
        lines = logs()
        # Relaunching keeps the earlier run's lines ahead of the new run's.
        self.assertLess(lines.index("arg=" + first), lines.index("arg=" + second))

    def test_stop_twice_and_after_the_program_ended(self):
        for _ in range(2):
            r = post("/stop")
            self.assertEqual((r.status, r.text, r.headers.get("content-type")), (200, "", TEXT_UTF8))
        self.assertEqual(start(self.copy, "exit").text, "")
        time.sleep(1)
        self.assertEqual(post("/stop", body="anything").text, "")

    def test_stdout_never_reaches_the_log(self):
        self.assertEqual(start(self.copy, "stdout").text, "")
        wait_for_line("stdout written")  # its stderr line after the stdout one
        self.assertFalse(any("this went to stdout" in line for line in logs()))

    def test_decoding_errors_over_both_protocols(self):
        rows = [
            ({"Content-Type": "text/plain"}, b'{"path":"x","arg":""}', 415,
             "The request's content-type is not supported"),
            ({}, b"", 400, "Request body deserialize error: EOF while parsing a value at line 1 column 0"),
            ({"Content-Type": "application/json"}, b"{}", 400,
             "Request body deserialize error: missing field `path` at line 1 column 2"),
            ({}, b'{"path":5,"arg":""}', 400,
             "Request body deserialize error: invalid type: integer `5`, expected a string at line 1 column 9"),
            ({}, b'["a"]', 400, "Request body deserialize error: invalid length 1, expected struct StartParams "
                                "with 2 elements at line 1 column 5"),
        ]
        for headers, body, status, text in rows:
            with self.subTest(body=body, headers=headers):
                r1 = post("/start", body=body, headers=headers)
                conn = H2(PORT)
                try:
                    r2 = conn.request("POST", "/start", body=body, headers={k.lower(): v for k, v in headers.items()})
                finally:
                    conn.close()
                for r in (r1, r2):
                    self.assertEqual((r.status, r.text, r.headers.get("content-type")), (status, text, TEXT_UTF8))

    def test_chunked_body_and_h2_body_without_length(self):
        marker = uuid.uuid4().hex
        body = json.dumps([self.copy, marker]).encode()
        conn = Http1(PORT)
        try:
            chunked = b"".join(b"%x\r\n%s\r\n" % (1, body[i:i + 1]) for i in range(len(body))) + b"0\r\n\r\n"
            r = conn.request("POST", "/start", headers={"Transfer-Encoding": "chunked"}, body=chunked)
            self.assertEqual((r.status, r.text), (200, ""))
        finally:
            conn.close()
        wait_for_line("arg=" + marker)
        marker = uuid.uuid4().hex
        conn = H2(PORT)
        try:
            r = conn.request("POST", "/start", body=json.dumps({"arg": marker, "path": self.copy}))
            self.assertEqual((r.status, r.text), (200, ""))
        finally:
            conn.close()
        wait_for_line("arg=" + marker)

    def test_origin_header_launches_nothing(self):
        marker = uuid.uuid4().hex
        for proto in ("h1", "h2"):
            body = json.dumps({"path": self.copy, "arg": marker})
            if proto == "h1":
                r = post("/start", body=body, headers={"Origin": "https://attacker.example"})
            else:
                conn = H2(PORT)
                try:
                    r = conn.request("POST", "/start", body=body, headers={"origin": "https://attacker.example"})
                finally:
                    conn.close()
            self.assertEqual(r.status, 403)
        time.sleep(1)
        self.assertNotIn("arg=" + marker, logs())

    def test_connection_close_ends_right_after_the_reply(self):
        conn = Http1(PORT)
        try:
            r = conn.request("POST", "/start", headers={"Connection": "close"},
                             body=json.dumps({"path": self.copy, "arg": "sleep"}))
            self.assertEqual((r.status, r.text), (200, ""))
            # The started program keeps running and holds no copy of this socket.
            self.assertTrue(conn.closed_by_server(5), "the connection stayed open after its reply")
        finally:
            conn.close()
