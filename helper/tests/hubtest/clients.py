"""Minimal HTTP/1.x and h2c clients for the tests and benchmarks: raw enough to
send what real clients would not (malformed requests, odd headers, cut bodies)."""

import socket
import time

import h2.config
import h2.connection
import h2.events

HOST = "127.0.0.1"
# The Host (HTTP/1) or :authority (h2) a request names unless told otherwise:
# 127.0.0.1 with the port the connection goes to.
OWN_AUTHORITY = object()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value (last wins)
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return f"Response({self.status}, {self.headers!r}, {self.body[:200]!r})"


def connect(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            sock = socket.create_connection((HOST, port), timeout=timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class Http1:
    """One HTTP/1.x connection; requests go one after the other on it."""

    def __init__(self, port, timeout=30.0):
        self.port = port
        self.sock = connect(port, timeout)
        self.sock.settimeout(timeout)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def request(self, method, target, headers=None, body=None, host=OWN_AUTHORITY, version="HTTP/1.1"):
        if host is OWN_AUTHORITY:
            host = f"{HOST}:{self.port}"
        lines = [f"{method} {target} {version}"]
        if host is not None:
            lines.append(f"Host: {host}")
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body is not None and not any(k.lower() in ("content-length", "transfer-encoding") for k in (headers or {})):
            lines.append(f"Content-Length: {len(body)}")
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if body is not None:
            data += body if isinstance(body, bytes) else body.encode("utf-8")
        self.sock.sendall(data)
        return self.read_response(head=(method == "HEAD"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        self.buffer += chunk

    def read_response(self, head=False):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        raw_head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = raw_head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if head else int(headers.get("content-length", "0"))
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return Response(status, headers, body)

    def closed_by_server(self, timeout=5.0):
        """True when the server ends the connection within `timeout`."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buffer += data
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            return True


def request_once(port, method, target, h2=False, timeout=30.0, **kw):
    """One request on a connection of its own (h2c when `h2`), closed after the reply."""
    conn = H2(port, timeout) if h2 else Http1(port, timeout)
    try:
        return conn.request(method, target, **kw)
    finally:
        conn.close()


def get1(port, target, **kw):
    return request_once(port, "GET", target, **kw)


def post1(port, target, body=None, headers=None, **kw):
    return request_once(port, "POST", target, headers=headers, body=body, **kw)


class H2:
    """One h2c connection by prior knowledge."""

    def __init__(self, port, timeout=30.0):
        self.port = port
        self.sock = connect(port, timeout)
        self.sock.settimeout(timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.remote_settings = {}
        self.streams = {}
        self.ended = set()
        self.reset = {}  # stream id -> the error code it was reset with
        self.goaway = None

    def close(self):
        self.sock.close()

    def send_request(self, method, target, headers=None, body=None, authority=OWN_AUTHORITY, end=True):
        if authority is OWN_AUTHORITY:
            authority = f"{HOST}:{self.port}"
        stream = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", target), (":scheme", "http")]
        if authority is not None:
            hdrs.append((":authority", authority))
        hdrs += list((headers or {}).items())
        self.conn.send_headers(stream, hdrs, end_stream=(body is None and end))
        self.streams[stream] = {"status": None, "headers": {}, "body": b""}
        self.sock.sendall(self.conn.data_to_send())
        if body is not None:
            self.send_body(stream, body if isinstance(body, bytes) else body.encode("utf-8"), end=end)
        return stream

    def send_body(self, stream, data, end=True):
        offset = 0
        while offset < len(data) or (not data and end):
            window = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if window <= 0:
                self._pump()
                continue
            piece = data[offset:offset + window]
            offset += len(piece)
            self.conn.send_data(stream, piece, end_stream=(end and offset >= len(data)))
            self.sock.sendall(self.conn.data_to_send())
            if not data:
                break

    def _pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed by the server")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                for code, setting in event.changed_settings.items():
                    self.remote_settings[int(code)] = setting.new_value
            elif isinstance(event, h2.events.ResponseReceived):
                s = self.streams[event.stream_id]
                for name, value in event.headers:
                    if name == ":status":
                        s["status"] = int(value)
                    else:
                        s["headers"][name] = value
            elif isinstance(event, h2.events.DataReceived):
                self.streams[event.stream_id]["body"] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.reset[event.stream_id] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = event
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def wait(self, stream):
        while stream not in self.ended and stream not in self.reset:
            self._pump()
        s = self.streams[stream]
        return Response(s["status"], s["headers"], s["body"])

    def request(self, method, target, **kw):
        return self.wait(self.send_request(method, target, **kw))

    def settle(self, seconds=0.5):
        """Reads whatever arrives for a moment (settings, GOAWAY)."""
        self.sock.settimeout(seconds)
        try:
            while True:
                self._pump()
        except (socket.timeout, TimeoutError, ConnectionError):
            pass

