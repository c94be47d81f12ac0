"""HTTP/2 at the frame level: the server's settings and windows, flow control of
large bodies, many streams, resets, protocol errors, and HTTP/1.x requests
shorter than the connection preface."""

import socket
import struct
import time
import unittest

import h2.events
import hpack

import context
from context import PORT
from hubtest.clients import H2, connect, get1
from hubtest.limits import (HTTP2_CONNECTION_WINDOW, HTTP2_MAX_FRAME_SIZE, HTTP2_MAX_HEADER_LIST_SIZE,
                            HTTP2_RESET_BURST, HTTP2_STREAM_WINDOW, MAX_BODY, MAX_STREAMS)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
AUTHORITY = f"127.0.0.1:{PORT}"

# Frame types and error codes (RFC 9113).
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8, 0x9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x2, 0x8, 0xb

SERVER_SETTINGS = {0x4: HTTP2_STREAM_WINDOW, 0x5: HTTP2_MAX_FRAME_SIZE, 0x6: HTTP2_MAX_HEADER_LIST_SIZE}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def request_block(method, path, extra=()):
    headers = [(":method", method), (":path", path), (":scheme", "http"), (":authority", AUTHORITY), *extra]
    return hpack.Encoder().encode(headers)


class RawH2:
    """An h2c connection that sends bytes as given and records every frame the
    server sends, so that what the server does on its own can be checked."""

    def __init__(self):
        self.sock = connect(PORT)
        self.buffer = b""
        self.frames = []  # (type, flags, stream, payload)
        self.closed = False
        self.decoder = hpack.Decoder()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def open(self):
        self.send(PREFACE + frame(SETTINGS, 0, 0))

    def read_for(self, seconds, until=None):
        """Records frames for up to `seconds`, or until `until(frames)` holds or
        the server closes the connection."""
        deadline = time.monotonic() + seconds
        while not self.closed and not (until and until(self.frames)):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                break
            self.buffer += chunk
            while len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) < 9 + length:
                    break
                kind, flags = self.buffer[3], self.buffer[4]
                stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                payload = self.buffer[9:9 + length]
                self.buffer = self.buffer[9 + length:]
                self.frames.append((kind, flags, stream, payload))
                if kind == SETTINGS and not flags & ACK:
                    try:
                        self.send(frame(SETTINGS, ACK, 0))
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the server already ended the connection; its last frames are still to be read
        return self.frames

    def of(self, kind):
        return [f for f in self.frames if f[0] == kind]


def settings_of(payload):
    return [struct.unpack(">HI", payload[i:i + 6]) for i in range(0, len(payload), 6)]


def has_goaway(frames):
    return any(f[0] == GOAWAY for f in frames)


class Http2Frames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        context.ensure_running()

    def test_settings_connection_window_and_no_pings(self):
        conn = RawH2()
        try:
            conn.open()
            # Stays idle for a while: anything the server sends now it sends
            # of its own accord, and a keep-alive ping would be one of them.
            conn.read_for(2.0)
            self.assertFalse(conn.closed, "the server closed an idle h2 connection")
            first = conn.frames[0]
            self.assertEqual((first[0], first[1], first[2]), (SETTINGS, 0, 0), "the server's first frame")
            sent = settings_of(first[3])
            self.assertNotIn(0x3, dict(sent), "a limit of concurrent streams")
            self.assertEqual(dict(sent), SERVER_SETTINGS)
            self.assertEqual(len(sent), len(SERVER_SETTINGS), "a setting sent twice")
            self.assertEqual(len([f for f in conn.of(SETTINGS) if not f[1] & ACK]), 1)
            self.assertEqual(len([f for f in conn.of(SETTINGS) if f[1] & ACK]), 1, "our SETTINGS acknowledged once")

            # The connection window stays at HTTP2_CONNECTION_WINDOW (body bytes
            # beyond it are granted against the service's body budget): no
            # WINDOW_UPDATE unasked.
            self.assertEqual(conn.of(WINDOW_UPDATE), [])
            self.assertEqual(conn.of(PING), [])
            self.assertEqual(conn.of(GOAWAY), [])

            # A request on it is served; still no ping afterwards.
            conn.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("GET", "/ping")))
            conn.read_for(10.0, lambda frames: any(f[0] == DATA and f[2] == 1 and f[1] & END_STREAM
                                                   for f in frames))
            body = b"".join(f[3] for f in conn.of(DATA) if f[2] == 1)
            self.assertEqual(body, context.digest.encode())
            conn.read_for(1.0)
            self.assertEqual(conn.of(PING), [])
        finally:
            conn.close()

    def test_server_answers_our_ping_but_sends_none(self):
        conn = RawH2()
        try:
            conn.open()
            conn.send(frame(PING, 0, 0, b"12345678"))
            conn.read_for(5.0, lambda frames: any(f[0] == PING for f in frames))
            self.assertEqual([(f[1], f[3]) for f in conn.of(PING)], [(ACK, b"12345678")])
        finally:
            conn.close()

    def test_large_bodies_flow_with_window_updates(self):
        conn = H2(PORT)
        updates = []
        original = conn.conn.receive_data

        def receive(data):
            events = original(data)
            updates.extend(e for e in events if isinstance(e, h2.events.WindowUpdated))
            return events

        conn.conn.receive_data = receive
        json_headers = {"content-type": "application/json"}
        try:
            # The largest body, not JSON: the whole stream window, many connection windows.
            self.assertGreaterEqual(MAX_BODY, HTTP2_STREAM_WINDOW)
            self.assertGreater(MAX_BODY, 2 * HTTP2_CONNECTION_WINDOW)
            r = conn.request("POST", "/start", headers=json_headers, body=b"x" * MAX_BODY, authority=AUTHORITY)
            self.assertEqual(r.status, 400, r)
            self.assertTrue(r.text.startswith("Request body deserialize error: "), r)
            self.assertTrue(any(e.stream_id == 0 for e in updates), "no WINDOW_UPDATE for the connection")

            # A second body of nearly that size on the same connection only
            # gets through once the server has given the connection window
            # back; this one is JSON naming no file, so it is refused.
            body = b'{"path": "no such file here", "arg": "' + b"a" * (MAX_BODY - 64) + b'"}'
            r = conn.request("POST", "/start", headers=json_headers, body=body, authority=AUTHORITY)
            self.assertEqual(r.status, 200, r)
            self.assertTrue(r.text.startswith("The program requesting execution is not in the helper program's "
                                              "folder: no such file here. "), r)

            self.assertIsNone(conn.goaway)
        finally:
            conn.close()

    def test_bodies_over_the_limit_get_413_and_end_only_their_stream(self):
        conn = H2(PORT)
        json_headers = {"content-type": "application/json"}
        try:
            # A content-length over MAX_BODY is refused before any DATA.
            stream = conn.send_request("POST", "/start", headers={**json_headers, "content-length": str(3 * MAX_BODY)},
                                       end=False, authority=AUTHORITY)
            r = conn.wait(stream)
            self.assertEqual((r.status, r.text), (413, "Payload Too Large"))
            # A body without a length is refused when it crosses MAX_BODY; the
            # stream's windows are given back meanwhile.
            stream = conn.send_request("POST", "/start", headers=json_headers, end=False, authority=AUTHORITY)
            sent = 0
            while stream not in conn.ended and stream not in conn.reset and sent <= MAX_BODY:
                conn.send_body(stream, b" " * 16384, end=False)
                sent += 16384
            r = conn.wait(stream)
            self.assertEqual(r.status, 413)
            # Only the stream ended.
            r = conn.request("GET", "/ping", authority=AUTHORITY)
            self.assertEqual((r.status, r.body), (200, context.digest.encode()))
            self.assertIsNone(conn.goaway)
        finally:
            conn.close()

    def test_floods_end_the_connection_with_goaway(self):
        ping = request_block("GET", "/ping")
        cases = [
            # A header block that never ends: nghttp2 stops it after
            # HTTP2_MAX_CONTINUATIONS CONTINUATION frames, and the server
            # calls it a flood.
            ("CONTINUATION frames", frame(HEADERS, END_STREAM, 1, ping[:2]) + frame(CONTINUATION, 0, 1) * 100,
             ENHANCE_YOUR_CALM),
            # Streams opened and reset at once: nghttp2's reset rate limit
            # (a burst of HTTP2_RESET_BURST) ends the connection with its own GOAWAY.
            ("rapid reset", b"".join(frame(HEADERS, END_HEADERS, i, ping)
                                     + frame(RST_STREAM, 0, i, struct.pack(">I", CANCEL))
                                     for i in range(1, 2 * (HTTP2_RESET_BURST + 200), 2)), INTERNAL_ERROR),
        ]
        for name, frames, error in cases:
            with self.subTest(name):
                conn = RawH2()
                try:
                    conn.open()
                    try:
                        conn.send(frames)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the server may close before reading it all
                    conn.read_for(10.0, has_goaway)
                    goaways = conn.of(GOAWAY)
                    self.assertEqual(len(goaways), 1, "no GOAWAY")
                    self.assertEqual(struct.unpack(">I", goaways[0][3][4:8])[0], error)
                finally:
                    conn.close()
                self.assertEqual(get1(PORT, "/ping", host=AUTHORITY).status, 200)

    def test_a_hundred_concurrent_streams(self):
        conn = H2(PORT)
        try:
            kinds = [("GET", "/ping", None, None, 200),
                     ("GET", "/logs", None, None, 200),
                     ("POST", "/start", {"content-type": "text/plain"}, b"{}", 415),
                     ("DELETE", "/ping", None, None, 405)]
            sent = []
            for i in range(MAX_STREAMS):
                method, path, headers, body, status = kinds[i % len(kinds)]
                stream = conn.send_request(method, path, headers=headers, body=body, authority=AUTHORITY)
                sent.append((stream, status))
            for stream, status in sent:
                r = conn.wait(stream)
                self.assertNotIn(stream, conn.reset)
                self.assertEqual(r.status, status, (stream, r))
            self.assertEqual(len(conn.ended), MAX_STREAMS)
        finally:
            conn.close()

    def test_reset_in_the_middle_of_a_body(self):
        conn = H2(PORT)
        try:
            stream = conn.send_request("POST", "/start", headers={"content-type": "application/json"},
                                       body=b'{"path": "', end=False, authority=AUTHORITY)
            conn.send_body(stream, b"x" * 100000, end=False)
            conn.conn.reset_stream(stream, error_code=CANCEL)
            conn.sock.sendall(conn.conn.data_to_send())
            # The connection carries on.
            r = conn.request("GET", "/ping", authority=AUTHORITY)
            self.assertEqual((r.status, r.body), (200, context.digest.encode()))
            self.assertIsNone(conn.goaway)
            self.assertEqual(conn.streams[stream]["status"], None, "a reply to a reset stream")
        finally:
            conn.close()
        self.assertEqual(get1(PORT, "/ping", host=AUTHORITY).status, 200)

    def test_protocol_errors_end_the_connection_with_goaway(self):
        cases = {
            "DATA on stream 0": frame(DATA, 0, 0, b"abc"),
            "HEADERS on an even stream": frame(HEADERS, END_HEADERS | END_STREAM, 2, request_block("GET", "/ping")),
            "WINDOW_UPDATE of 0 for the connection": frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0)),
            "SETTINGS_ENABLE_PUSH of 2": frame(SETTINGS, 0, 0, struct.pack(">HI", 0x2, 2)),
            "HEADERS on stream 0": frame(HEADERS, END_HEADERS | END_STREAM, 0, request_block("GET", "/ping")),
        }
        for name, bad in cases.items():
            with self.subTest(name):
                conn = RawH2()
                try:
                    conn.open()
                    conn.send(bad)
                    conn.read_for(10.0, has_goaway)
                    goaways = conn.of(GOAWAY)
                    self.assertEqual(len(goaways), 1, conn.frames)
                    _last_stream, code = struct.unpack(">II", goaways[0][3][:8])
                    self.assertEqual(code, PROTOCOL_ERROR)
                    conn.read_for(5.0)
                    self.assertTrue(conn.closed, "the connection stays open after GOAWAY")
                finally:
                    conn.close()
                self.assertEqual(get1(PORT, "/ping", host=AUTHORITY).status, 200)


class StreamIds(unittest.TestCase):
    """Opening a stream closes every idle stream below it: a HEADERS frame on an
    id the client skipped is a connection error, one on an id it opened earlier
    is not."""

    @classmethod
    def setUpClass(cls):
        context.ensure_running()

    def answered(self, conn, stream):
        """Waits for the end of the reply on `stream`; its status and body."""
        conn.read_for(10.0, lambda frames: any(f[0] == DATA and f[2] == stream and f[1] & END_STREAM
                                               for f in frames))
        blocks = [f for f in conn.frames if f[0] == HEADERS and f[2] == stream]
        self.assertEqual(len(blocks), 1, conn.frames)
        status = dict(conn.decoder.decode(blocks[0][3])).get(":status")
        return status, b"".join(f[3] for f in conn.of(DATA) if f[2] == stream)

    def test_headers_on_a_skipped_stream_id_end_the_connection(self):
        ping = request_block("GET", "/ping")
        cases = {
            "the first stream skips 1 and 3": ([5], 3),
            "a jump from 1 to 7 skips 3 and 5": ([1, 7], 5),
            "the lowest skipped id": ([1, 7], 3),
        }
        for name, (opened, skipped) in cases.items():
            with self.subTest(name):
                conn = RawH2()
                try:
                    conn.open()
                    for stream in opened:
                        conn.send(frame(HEADERS, END_HEADERS | END_STREAM, stream, ping))
                        self.assertEqual(self.answered(conn, stream), ("200", context.digest.encode()))
                    conn.send(frame(HEADERS, END_HEADERS | END_STREAM, skipped, ping))
                    conn.read_for(10.0, has_goaway)
                    goaways = conn.of(GOAWAY)
                    self.assertEqual(len(goaways), 1, conn.frames)
                    last_stream, code = struct.unpack(">II", goaways[0][3][:8])
                    self.assertEqual((code, last_stream), (PROTOCOL_ERROR, opened[-1]))
                    self.assertEqual([f for f in conn.frames if f[0] == HEADERS and f[2] == skipped], [])
                    conn.read_for(5.0)
                    self.assertTrue(conn.closed, "the connection stays open after GOAWAY")
                finally:
                    conn.close()
                self.assertEqual(get1(PORT, "/ping", host=AUTHORITY).status, 200)

    def test_trailers_on_a_stream_opened_earlier_complete_its_request(self):
        conn = RawH2()
        try:
            conn.open()
            # Stream 1 sends its head and part of its body, stream 3 is opened
            # and served, then stream 1 ends with trailers.
            conn.send(frame(HEADERS, END_HEADERS, 1,
                            request_block("POST", "/start", [("content-type", "application/json")])))
            conn.send(frame(DATA, 0, 1, b'{"path":"no such file here",'))
            conn.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("GET", "/ping")))
            self.assertEqual(self.answered(conn, 3), ("200", context.digest.encode()))
            conn.send(frame(DATA, 0, 1, b'"arg":"a"}'))
            conn.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack.Encoder().encode([("x-checksum", "1")])))
            status, body = self.answered(conn, 1)
            self.assertEqual(status, "200")
            self.assertTrue(body.startswith(b"The program requesting execution is not in the helper program's "
                                            b"folder: no such file here. "), body)
            self.assertEqual(conn.of(GOAWAY), [])
            self.assertFalse(conn.closed)
        finally:
            conn.close()

    def test_an_invalid_preface_is_an_http1_request(self):
        sock = connect(PORT)
        try:
            sock.settimeout(10)
            sock.sendall(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")
            answer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
        finally:
            sock.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
        self.assertIn(b"\r\nConnection: close\r\n", answer)


class ShortHttp1Requests(unittest.TestCase):
    """Requests shorter than the 24-byte preface, some agreeing with its first
    bytes, are HTTP/1.x and are answered as soon as they are complete."""

    @classmethod
    def setUpClass(cls):
        context.ensure_running()

    def test_short_requests_are_answered_as_http1(self):
        rows = [
            (b"GET / HTTP/1.0\r\n\r\n", 405, b"HTTP method not allowed"),
            (b"GET /ping HTTP/1.0\r\n\r\n", 200, context.digest.encode()),
            (b"POST /stop HTTP/1.0\r\n\r\n", 200, b""),
            (b"PRI / HTTP/1.0\r\n\r\n", 405, b"HTTP method not allowed"),
        ]
        for request, status, body in rows:
            with self.subTest(request=request):
                self.assertLess(len(request), len(PREFACE))
                sock = connect(PORT)
                try:
                    sock.settimeout(10)
                    sock.sendall(request)
                    answer = b""
                    while True:  # HTTP/1.0 without keep-alive: the server closes after the reply
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                finally:
                    sock.close()
                head, _, rest = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 %d " % status), answer)
                self.assertEqual(rest, body)


if __name__ == "__main__":
    unittest.main()
