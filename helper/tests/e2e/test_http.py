"""The HTTP surface: routes, protocols, replies, bad input, requests from web pages."""

import socket
import struct
import unittest

import context
from context import PORT
from hubtest.clients import H2, Http1, connect, get1
from hubtest.limits import (HTTP1_HEADER_LIMIT, HTTP2_CONNECTION_WINDOW, HTTP2_MAX_FRAME_SIZE,
                            HTTP2_MAX_HEADER_LIST_SIZE, HTTP2_STREAM_WINDOW, KIB, MAX_BODY)

NOT_ALLOWED = b"HTTP method not allowed"
TEXT_UTF8 = "text/plain; charset=utf-8"


def both(method, target, **kw):
    """The same request over HTTP/1.1 and h2c."""
    host = kw.pop("host", f"127.0.0.1:{PORT}")
    c1 = Http1(PORT)
    try:
        r1 = c1.request(method, target, host=host, **kw)
    finally:
        c1.close()
    c2 = H2(PORT)
    try:
        r2 = c2.request(method, target, authority=host, **kw)
    finally:
        c2.close()
    return r1, r2


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        context.ensure_running()

    def test_ping_returns_the_digest_over_both_protocols(self):
        for r in both("GET", "/ping"):
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, context.digest.encode())
            self.assertEqual(r.headers.get("content-type"), TEXT_UTF8)
            self.assertEqual(r.headers.get("content-length"), "64")
            self.assertIn("date", r.headers)

    def test_route_table(self):
        digest = context.digest.encode()
        rows = [
            ("GET", "/ping/x", 200, digest),
            ("GET", "/ping/", 200, digest),
            ("GET", "/ping?x=1", 200, digest),
            ("GET", "/Ping", 405, NOT_ALLOWED),
            ("GET", "/pingx", 405, NOT_ALLOWED),
            ("GET", "/", 405, NOT_ALLOWED),
            ("POST", "/ping", 405, NOT_ALLOWED),
            ("PUT", "/stop", 405, NOT_ALLOWED),
            ("DELETE", "/logs", 405, NOT_ALLOWED),
            ("GET", "/start", 405, NOT_ALLOWED),
            ("GET", "/stop", 405, NOT_ALLOWED),
            ("GET", "/anything", 405, NOT_ALLOWED),
            ("POST", "/anything", 405, NOT_ALLOWED),
            ("HEAD", "/ping", 405, b""),
        ]
        for method, path, status, body in rows:
            for proto, r in zip(("h1", "h2"), both(method, path)):
                with self.subTest(proto=proto, method=method, path=path):
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.body, body)
                    self.assertEqual(r.headers.get("content-type"), TEXT_UTF8)

    def test_keep_alive_and_http10(self):
        conn = Http1(PORT)
        try:
            first = conn.request("GET", "/ping")
            second = conn.request("POST", "/ping")
            self.assertEqual((first.status, second.status), (200, 405))
        finally:
            conn.close()
        conn = Http1(PORT)
        try:
            r = conn.request("GET", "/ping", host=None, version="HTTP/1.0")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, context.digest.encode())
            self.assertTrue(conn.closed_by_server(), "HTTP/1.0 without keep-alive must close")
        finally:
            conn.close()

    def test_many_streams_on_one_h2_connection(self):
        conn = H2(PORT)
        try:
            streams = [conn.send_request("GET", "/ping") for _ in range(50)]
            for s in streams:
                r = conn.wait(s)
                self.assertEqual((r.status, r.body), (200, context.digest.encode()))
        finally:
            conn.close()

    def test_h2_settings(self):
        conn = H2(PORT)
        try:
            conn.request("GET", "/ping")
            self.assertEqual(conn.remote_settings.get(0x4), HTTP2_STREAM_WINDOW)  # initial window
            self.assertEqual(conn.remote_settings.get(0x5, 16384), HTTP2_MAX_FRAME_SIZE)  # max frame size
            self.assertEqual(conn.remote_settings.get(0x6), HTTP2_MAX_HEADER_LIST_SIZE)  # max header list size
            # The connection window, never raised.
            self.assertEqual(conn.conn.outbound_flow_control_window, HTTP2_CONNECTION_WINDOW)
        finally:
            conn.close()

    def test_bad_input_gets_the_http_layers_answer_and_a_close(self):
        def exchange(data):
            """Sends `data`, then reads until the server closes (True) or for
            10 s (False). A reset after the answer (the server closed with input
            unread) is a close too."""
            sock = connect(PORT)
            sock.settimeout(10)
            answer = b""
            try:
                sock.sendall(data)
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return answer, True
                    answer += chunk
            except ConnectionResetError:
                return answer, True
            except (socket.timeout, TimeoutError):
                return answer, False
            finally:
                sock.close()

        def frames(data):
            """(type, stream, payload) of each whole HTTP/2 frame in `data`."""
            found = []
            while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                length = int.from_bytes(data[:3], "big")
                found.append((data[3], int.from_bytes(data[5:9], "big"), data[9:9 + length]))
                data = data[9 + length:]
            return found

        chunk = 0x10000  # a chunked body of whole chunks up to the limit, then one byte more
        cases = [
            ("malformed request line", b"GARBAGE\r\n\r\n", b"HTTP/1.1 400 "),
            ("bad header", b"GET /ping HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", b"HTTP/1.1 400 "),
            ("oversized header section",
             b"GET /ping HTTP/1.1\r\nX-Big: " + b"a" * (HTTP1_HEADER_LIMIT + KIB) + b"\r\n\r\n", b"HTTP/1.1 431 "),
            ("broken h2 preface", b"PRI * HTTP/2.0\r\n\r\nXY\r\n\r\n", b"HTTP/1.1 400 "),
            # Bodies are limited to MAX_BODY: a larger length is refused before the body.
            ("body over the limit", b"POST /start HTTP/1.1\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n" % (MAX_BODY + 1), b"HTTP/1.1 413 "),
            ("chunked body crossing the limit", b"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             + (b"%x\r\n" % chunk + b" " * chunk + b"\r\n") * (MAX_BODY // chunk) + b"1\r\n \r\n",
             b"HTTP/1.1 413 "),
            # GOAWAY on stream 1 is a connection error: the server's SETTINGS,
            # then its GOAWAY with PROTOCOL_ERROR.
            ("h2 preface then a bad frame", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + struct.pack(">I", 8)[1:]
             + b"\x07\x00\x00\x00\x00\x01" + b"\x00" * 8, None),
        ]
        for name, data, status_line in cases:
            with self.subTest(name):
                answer, closed = exchange(data)
                self.assertTrue(closed, "the server kept the connection")
                if status_line is not None:
                    self.assertTrue(answer.startswith(status_line), answer[:200])
                    self.assertIn(b"\r\nConnection: close\r\n", answer)
                else:
                    sent = frames(answer)
                    self.assertEqual(sent[0][:2], (0x4, 0), "the server's SETTINGS first")
                    goaways = [payload for kind, stream, payload in sent if kind == 0x7 and stream == 0]
                    self.assertEqual(len(goaways), 1, sent)
                    self.assertEqual(struct.unpack(">I", goaways[0][4:8])[0], 0x1, "PROTOCOL_ERROR")
                self.assertEqual(get1(PORT, "/ping").status, 200)

    def test_request_target_forms(self):
        """The path is the path part of the target: absolute form (as sent
        through a proxy setting) and fragments included. The authority of an
        absolute-form target is the host the request names."""
        digest = context.digest.encode()
        rows = [
            ("GET", f"http://127.0.0.1:{PORT}/ping", f"127.0.0.1:{PORT}", 200, digest),
            ("GET", f"http://localhost:{PORT}/ping?x=1", None, 200, digest),
            ("GET", f"http://127.0.0.1:{PORT}/ping", "attacker.example", 200, digest),
            ("GET", f"http://attacker.example:{PORT}/ping", f"127.0.0.1:{PORT}", 421, b"Misdirected request"),
            ("POST", f"http://127.0.0.1:{PORT}/stop", f"127.0.0.1:{PORT}", 200, b""),
            ("GET", f"http://127.0.0.1:{PORT}", f"127.0.0.1:{PORT}", 405, NOT_ALLOWED),
            ("GET", "/ping#x", f"127.0.0.1:{PORT}", 200, digest),
            ("GET", "/ping?x=1#y", f"127.0.0.1:{PORT}", 200, digest),
            ("OPTIONS", "*", f"127.0.0.1:{PORT}", 405, NOT_ALLOWED),
            ("GET", "*", f"127.0.0.1:{PORT}", 405, NOT_ALLOWED),
        ]
        for method, target, host, status, body in rows:
            with self.subTest(method=method, target=target, host=host):
                conn = Http1(PORT)
                try:
                    r = conn.request(method, target, host=host)
                finally:
                    conn.close()
                self.assertEqual((r.status, r.body), (status, body))
                self.assertEqual(r.headers.get("content-type"), TEXT_UTF8)
        # HTTP/2's :path is always origin form; its fragment is not part of the path either.
        conn = H2(PORT)
        try:
            r = conn.request("GET", "/ping#x")
            self.assertEqual((r.status, r.body), (200, digest))
        finally:
            conn.close()

    def test_short_http1_requests_are_not_taken_for_h2(self):
        conn = Http1(PORT)
        try:
            conn.send_raw(b"GET /ping HTTP/1.0\r\n\r\n")  # 22 bytes, shorter than the h2 preface
            r = conn.read_response()
            self.assertEqual(r.status, 200)
        finally:
            conn.close()


class RequestsFromWebPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        context.ensure_running()

    def test_foreign_host_is_misdirected(self):
        for host in (f"attacker.example:{PORT}", "attacker.example", "127.0.0.1:8080"):
            for proto, r in zip(("h1", "h2"), both("GET", "/logs", host=host)):
                with self.subTest(proto=proto, host=host):
                    self.assertEqual(r.status, 421)
                    self.assertEqual(r.body, b"Misdirected request")
                    self.assertEqual(r.headers.get("content-type"), TEXT_UTF8)

    def test_local_names_are_accepted(self):
        for host in (f"LOCALHOST:{PORT}", "localhost", "127.0.0.1"):
            for r in both("GET", "/ping", host=host):
                self.assertEqual(r.status, 200)

    def test_origin_and_fetch_site_are_refused(self):
        for headers in ({"Origin": "https://example.com"}, {"Origin": "null"}, {"Sec-Fetch-Site": "cross-site"}):
            for proto, r in zip(("h1", "h2"), both("GET", "/ping", headers=headers)):
                with self.subTest(proto=proto, headers=headers):
                    self.assertEqual(r.status, 403)
                    self.assertEqual(r.body, b"Requests from web pages are not accepted")
        for r in both("GET", "/ping", headers={"Sec-Fetch-Site": "none"}):
            self.assertEqual(r.status, 200)

    def test_connection_stays_usable_after_a_refusal(self):
        conn = Http1(PORT)
        try:
            r = conn.request("POST", "/start", headers={"Origin": "https://example.com"}, body=b"x" * 100000)
            self.assertEqual(r.status, 403)
            self.assertEqual(conn.request("GET", "/ping").status, 200)
        finally:
            conn.close()
