"""Start, stop and logs end to end, with the sample program as the allowed program."""

import hashlib
import json
import os
import shutil
import subprocess
import time
import unittest
import uuid

import context
from context import PORT
from hubtest.clients import H2, Http1, get1, post1
from hubtest import waits
from hubtest.waits import log_entries, wait_until

TEXT_UTF8 = "text/plain; charset=utf-8"
REFUSAL = ("The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
           "execution of applications with the SHA256 hash: {}.")
FOLDER_REFUSAL = ("The program requesting execution is not in the helper program's folder: {}. The helper program "
                  "only allows execution of applications in: {}.")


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
        cls.program = t.server_path(context.installed("sample_program"))
        cls.work = context.folder
        # A copy of the allowed program in a folder with a blank in its name,
        # below the server's own.
        folder = os.path.join(context.folder, "copy dir")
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
            (os.path.join(self.work, "copy dir"), ""),  # a folder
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


def shown_folder():
    """The server's folder as its refusals name it."""
    t = context.target
    return t.server_path(context.folder) if t.windows else os.path.realpath(context.folder)


def same_program(path):
    """A copy of the allowed program at local `path`, its folders made."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy(context.installed("sample_program"), path)
    return path


class FolderRule(unittest.TestCase):
    """Only programs in the server's own folder (or below) are started; other
    paths are refused before anything is opened."""

    @classmethod
    def setUpClass(cls):
        context.ensure_running()
        cls.t = context.target
        cls.name = os.path.basename(context.installed("sample_program"))

    def tearDown(self):
        post("/stop")

    def assert_started(self, path):
        marker = "whoami#" + uuid.uuid4().hex
        r = start(path, marker)
        self.assertEqual((r.status, r.text), (200, ""), path)
        wait_for_line("arg=" + marker)

    def assert_refused_at_once(self, path):
        before = logs()
        r = post1(PORT, "/start", json.dumps({"path": path, "arg": "library"}), timeout=5)
        self.assertEqual((r.status, r.text), (200, FOLDER_REFUSAL.format(path, shown_folder())), path)
        return before

    def test_programs_in_the_folder_start_on_every_path_form(self):
        t = self.t
        long_names = ["d" * 60] * 5 + [self.name]
        same_program(os.path.join(context.folder, *long_names))
        sep = "\\" if t.windows else "/"
        rows = [
            ("installed", t.server_path(context.installed("sample_program"))),
            ("blank", t.server_path(same_program(os.path.join(context.folder, "copy dir", self.name)))),
            ("non-ASCII", t.server_path(same_program(os.path.join(context.folder, "\u00fcn\u00ef \u20ac",
                                                                  "pr\u00f6gram" + os.path.splitext(self.name)[1])))),
            # Joined here: winepath cuts paths longer than MAX_PATH.
            ("long", t.server_path(context.folder) + sep + sep.join(long_names)),
        ]
        if t.windows:
            # The service runs in C:\windows\system32; the folder is in C:\Program Files.
            rows.append(("relative", "..\\..\\Program Files\\%s\\%s" % (context.FOLDER_NAME, self.name)))
            # A-Z only: a name differing in the case of a non-ASCII letter is refused.
            rows.append(("other letter case", "".join(c.upper() if c.isascii() else c for c in rows[0][1])))
            rows.append(("extended form", "\\\\?\\" + rows[0][1]))
        else:
            rows.append(("relative", os.path.relpath(context.installed("sample_program"))))
        self.assertGreater(len(rows[3][1]), 300)
        for label, path in rows:
            with self.subTest(label, path=path):
                if label == "long" and t.windows:
                    # Past both checks; Wine 8's CreateProcessW then finds no
                    # program by a name longer than MAX_PATH.
                    r = start(path, "whoami")
                    self.assertEqual(r.status, 200)
                    if r.text:
                        self.assertTrue(r.text.endswith("(os error 2)"), r.text)
                        self.assertEqual(logs()[-1], r.text)  # a launch failure, logged; no refusal
                    continue
                self.assert_started(path)

    def test_outside_paths_are_refused_without_opening(self):
        outside = same_program(os.path.join(self.t.work, "outside", self.name))
        rows = [self.t.server_path(outside), self.t.server_path(os.path.join(self.t.work, "missing", self.name)),
                # a sibling whose name starts with the folder's name
                self.t.server_path(same_program(context.folder + "X" + os.sep + self.name)),
                self.name]  # relative: the server's current directory is elsewhere
        if self.t.windows:
            rows += ["\\\\192.0.2.1\\share\\" + self.name,  # never asked: the start would hang on it
                     "\\\\?\\UNC\\192.0.2.1\\share\\" + self.name,
                     self.t.server_path(context.installed("sample_program")) + ":stream",
                     self.t.server_path(context.installed("sample_program")) + ".",
                     "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\x"]
        before = logs()
        for path in rows:
            with self.subTest(path=path):
                self.assert_refused_at_once(path)
        self.assertEqual(logs(), before, "a refused start must not touch the log")

    @unittest.skipUnless(context.target is None or context.target.windows, "Windows libraries")
    def test_planted_library_never_runs(self):
        t = self.t
        planted_dir = os.path.join(t.work, "planted")
        copy = same_program(os.path.join(planted_dir, self.name))
        shutil.copy(os.path.join(t.bin_dir, "planted_library.dll"), os.path.join(planted_dir, "sample_library.dll"))
        marker = os.path.join(planted_dir, "planted-library-ran")
        # The copy does load the planted library when run: the bait is real.
        r = t.wine.run(t.server_path(copy), "library", timeout=60)
        self.assertIn("library=planted", r.stderr)
        self.assertTrue(os.path.exists(marker))
        os.remove(marker)

        self.assert_refused_at_once(t.server_path(copy))
        # Nor through a link in the folder that leads to it: the path passes,
        # the opened file's final path does not.
        link = os.path.join(context.folder, "link-" + uuid.uuid4().hex)
        os.symlink(planted_dir, link)
        try:
            # Joined here: winepath would resolve the link.
            self.assert_refused_at_once("\\".join([t.server_path(context.folder), os.path.basename(link), self.name]))
        finally:
            os.remove(link)
        time.sleep(2)
        self.assertFalse(os.path.exists(marker), "the planted library ran")
        self.assertNotIn("library=planted", logs())
        # The installed program loads its own library and logs.
        self.assertEqual(start(t.server_path(context.installed("sample_program")), "library").text, "")
        wait_for_line("library=own")
        self.assertFalse(os.path.exists(marker))

    @unittest.skipUnless(context.target is None or context.target.windows, "Windows pipes")
    def test_pipe_is_refused_without_connecting(self):
        t = self.t
        name = "orvani-e2e-" + uuid.uuid4().hex
        server = subprocess.Popen(["wine", t.program("pipe_server"), name, "4"], env=t.wine.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        try:
            self.assertEqual(server.stdout.readline().strip(), "listening")
            for path in ("\\\\.\\pipe\\" + name, "//./pipe/" + name):
                self.assert_refused_at_once(path)
            # The worker that took the request is free again.
            self.assertEqual(get1(PORT, "/ping", timeout=2).text, context.digest)
            out, _ = server.communicate(timeout=30)
        finally:
            if server.poll() is None:
                server.kill()
        self.assertEqual(out.strip(), "client=none")

    @unittest.skipIf(context.target is None or context.target.windows, "POSIX FIFOs")
    def test_fifo_in_the_folder_is_not_waited_for(self):
        fifo = os.path.join(context.folder, "fifo-" + uuid.uuid4().hex)
        os.mkfifo(fifo)
        try:
            r = post1(PORT, "/start", json.dumps({"path": fifo, "arg": "x"}), timeout=5)
            self.assertEqual((r.status, r.text), (200, REFUSAL.format("", context.digest)))
            self.assertEqual(get1(PORT, "/ping", timeout=2).text, context.digest)
        finally:
            os.remove(fifo)
