"""HTTP/2 frames as bytes, and an asyncio h2c connection that sends them as
given, for the bench attack clients: what a conforming client library would not
send (a first frame that is not SETTINGS, floods of tiny frames, header blocks
split over CONTINUATION frames, windows raised and never read).

  frame(kind, flags, stream, payload)       one frame's bytes
  RawH2(port, source)                       one connection; open(), send(), a reader
                                            that answers SETTINGS and PING and records
                                            replies, resets and GOAWAY
"""
import asyncio
import errno
import socket
import struct
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8, 0x9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
MAX_WINDOW = 0x7FFFFFFF
DEFAULT_WINDOW = 65535
MAX_FRAME = 16384  # SETTINGS_MAX_FRAME_SIZE's default: the largest frame a peer must take
ERROR_NAMES = {0x0: "NO_ERROR", 0x1: "PROTOCOL_ERROR", 0x2: "INTERNAL_ERROR", 0x3: "FLOW_CONTROL_ERROR",
               0x4: "SETTINGS_TIMEOUT", 0x5: "STREAM_CLOSED", 0x6: "FRAME_SIZE_ERROR", 0x7: "REFUSED_STREAM",
               0x8: "CANCEL", 0x9: "COMPRESSION_ERROR", 0xa: "CONNECT_ERROR", 0xb: "ENHANCE_YOUR_CALM",
               0xc: "INADEQUATE_SECURITY", 0xd: "HTTP_1_1_REQUIRED"}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def goaway(last_stream, code):
    return frame(GOAWAY, 0, 0, struct.pack(">II", last_stream, code))


def error_name(code):
    return ERROR_NAMES.get(code, f"0x{code:x}")


def header_block(fields, huffman=True):
    """An HPACK block whose literals are never indexed: the same bytes are valid on
    every stream and connection, whatever was sent before."""
    return hpack.Encoder().encode([hpack.NeverIndexedHeaderTuple(*f) for f in fields], huffman=huffman)


def header_frames(stream, block, end_stream=False, piece=MAX_FRAME):
    """HEADERS and as many CONTINUATION frames as `block` needs, `piece` bytes each."""
    parts = [block[i:i + piece] for i in range(0, len(block), piece)] or [b""]
    out = []
    for i, part in enumerate(parts):
        flags = (END_HEADERS if i == len(parts) - 1 else 0) | (END_STREAM if i == 0 and end_stream else 0)
        out.append(frame(HEADERS if i == 0 else CONTINUATION, flags, stream, part))
    return b"".join(out), len(parts)


def request(stream, method, path, authority, end_stream=True, extra=()):
    block = header_block([(":method", method), (":scheme", "http"), (":path", path),
                          (":authority", authority), *extra])
    return header_frames(stream, block, end_stream)[0]


async def connect_from(port, source, rcvbuf=None, mss=None, timeout=5.0):
    """A non-blocking TCP socket from `source` to 127.0.0.1:port. `rcvbuf` (bytes) is set
    before the connect, so that the window it advertises stays that small; `mss` is the
    largest segment it asks the server to send (the loopback's own is 64 KiB, and the
    server's kernel sizes its send buffer by it)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if mss:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.bind((source, 0))
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)), timeout)
        return sock
    except BaseException:
        sock.close()
        raise


def abort_socket(sock):
    """Closes with a reset (no FIN, no TIME_WAIT on this side)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class RawH2:
    """One h2c connection by prior knowledge. start_reader() runs a task that reads
    every frame the server sends: it acknowledges SETTINGS and PING, gives back window
    for DATA, and records reply statuses, resets, GOAWAY and how the connection closed."""

    def __init__(self, port, source):
        self.port, self.source = port, source
        self.reader = self.writer = None
        self.closed = self.closed_at = None  # "closed by the server", "reset", "not connected"
        self.goaway = self.goaway_at = None  # (last stream id, error name)
        self.statuses = {}  # status: streams
        self.resets = {}  # error name: streams
        self.answered = set()  # streams with a reply head or reset
        self.reader_task = None
        self.decoder = hpack.Decoder()
        self.pending_block = None  # (stream, bytes) of a reply head still in CONTINUATION frames
        self.bytes_sent = 0

    @property
    def authority(self):
        return f"127.0.0.1:{self.port}"

    def ending(self):
        """How the connection ended: GOAWAY (its code), then how the socket closed."""
        parts = []
        if self.goaway:
            parts.append(f"GOAWAY {self.goaway[1]}")
        if self.closed:
            parts.append(self.closed)
        return ", then ".join(parts) or "still open"

    async def open(self, rcvbuf=None):
        try:
            sock = await connect_from(self.port, self.source, rcvbuf)
            self.reader, self.writer = await asyncio.open_connection(sock=sock, limit=1 << 20)
            return True
        except asyncio.TimeoutError:
            self.close_as("not connected (timed out)")
            return False
        except OSError as error:
            self.close_as(f"not connected ({errno.errorcode.get(error.errno, type(error).__name__)})")
            return False

    def close_as(self, how):
        if self.closed is None:
            self.closed, self.closed_at = how, time.monotonic()

    def write(self, data):
        """Queues `data`; False once the connection closed."""
        if self.closed:
            return False
        try:
            self.writer.write(data)
            self.bytes_sent += len(data)
            return True
        except (ConnectionResetError, BrokenPipeError):
            self.close_as("reset")
        except OSError:
            self.close_as("closed by the server")
        return False

    async def send(self, data, deadline):
        """Writes `data` and waits until the socket took it or the deadline passed:
        False when it could not."""
        if not self.write(data):
            return False
        try:
            await asyncio.wait_for(self.writer.drain(), max(0.01, deadline - time.monotonic()))
            return True
        except asyncio.TimeoutError:
            return False
        except (ConnectionResetError, BrokenPipeError):
            self.close_as("reset")
        except OSError:
            self.close_as("closed by the server")
        return False

    def start_reader(self):
        self.reader_task = asyncio.ensure_future(self._read())

    async def _read(self):
        buffer = b""
        try:
            while True:
                more = await self.reader.read(1 << 18)
                if not more:
                    self.close_as("closed by the server")
                    return
                buffer += more
                while len(buffer) >= 9:
                    length = int.from_bytes(buffer[:3], "big")
                    if len(buffer) < 9 + length:
                        break
                    kind, flags = buffer[3], buffer[4]
                    stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                    payload, buffer = buffer[9:9 + length], buffer[9 + length:]
                    self._frame(kind, flags, stream, payload)
        except (ConnectionResetError, BrokenPipeError):
            self.close_as("reset")
        except OSError:
            self.close_as("closed by the server")
        except asyncio.CancelledError:
            pass

    def _frame(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            self.write(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            self.write(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY and len(payload) >= 8:
            last, code = struct.unpack(">II", payload[:8])
            if self.goaway is None:
                self.goaway, self.goaway_at = (last & 0x7FFFFFFF, error_name(code)), time.monotonic()
        elif kind == RST_STREAM and len(payload) >= 4:
            name = error_name(struct.unpack(">I", payload)[0])
            self.resets[name] = self.resets.get(name, 0) + 1
            self.answered.add(stream)
        elif kind == DATA and payload:
            # Window back for what a reply body took (padding counts too).
            self.write(window_update(0, len(payload)) + window_update(stream, len(payload)))
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS:
                block = payload
                if flags & 0x8:  # PADDED
                    block = block[1:len(block) - block[0]]
                if flags & 0x20:  # PRIORITY
                    block = block[5:]
                self.pending_block = (stream, block)
            elif self.pending_block:
                self.pending_block = (stream, self.pending_block[1] + payload)
            if flags & END_HEADERS and self.pending_block:
                _, block = self.pending_block
                self.pending_block = None
                try:
                    fields = dict(self.decoder.decode(block))
                except Exception:  # any of hpack's errors: the reply is counted as unreadable
                    fields = {}
                status = fields.get(":status", "?")
                if stream not in self.answered:
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                    self.answered.add(stream)

    async def wait_closed(self, timeout):
        """Until the server closed the connection, or `timeout`."""
        if self.reader_task and not self.reader_task.done():
            await asyncio.wait([self.reader_task], timeout=max(0.0, timeout))

    def close(self):
        if self.reader_task:
            self.reader_task.cancel()
        if self.writer:
            try:
                self.writer.transport.abort()
            except Exception:
                pass
