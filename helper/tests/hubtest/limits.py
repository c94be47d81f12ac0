"""The hub's limits as a client meets them, for the tests that check them.

Each value is written here as a client relies on it, beside the C++ constant
that sets it in the server; differences_from_sources() reads those constants
from the headers, so that a test can fail when the two drift apart."""

import ast
import os
import re

KIB = 1 << 10
MIB = 1 << 20

# helper/src/hub/http/connection/server_options.h: the defaults of ServerOptions, which
# the service and the foreground runner serve with.
MAX_CONNECTIONS = 256  # max_connections: connections open at once
IDLE_TIMEOUT_MS = 60_000  # idle_timeout
REQUEST_TIMEOUT_MS = 20_000  # request_timeout: a head complete, a body progressing
MAX_BODY = 1 * MIB  # max_body: a larger request body gets 413
MAX_STREAMS = 100  # max_streams: HTTP/2 streams served at once per connection
MAX_ROUTE_WORK = 16  # max_route_work: route work waiting or running, service-wide
BODY_BUDGET = 4 * MIB  # body_budget: HTTP/2 body bytes held beyond the first windows

# helper/src/hub/http/http1/http1_wire.h: a larger HTTP/1 header section gets 431.
HTTP1_HEADER_LIMIT = 64 * KIB

# helper/src/hub/http/http2/http2_session.h: the settings the server sends.
HTTP2_STREAM_WINDOW = 0x100000  # SETTINGS_INITIAL_WINDOW_SIZE
HTTP2_MAX_FRAME_SIZE = 16384  # SETTINGS_MAX_FRAME_SIZE
HTTP2_MAX_HEADER_LIST_SIZE = 64 * KIB  # SETTINGS_MAX_HEADER_LIST_SIZE: a larger HTTP/2 head gets 431
# helper/src/hub/http/http2/http2_session.h: where nghttp2 ends a connection with
# GOAWAY (a header block continued too often; streams reset too fast).
HTTP2_MAX_CONTINUATIONS = 8  # CONTINUATION frames after one HEADERS
HTTP2_RESET_BURST = 1000  # streams reset at once before the rate limit applies
# The HTTP/2 connection window every connection starts with (RFC 9113), which
# the server never raises: no C++ constant sets it.
HTTP2_CONNECTION_WINDOW = 65535

# (header below helper/src/hub/http, C++ name, value here); a duration in
# milliseconds.
SOURCES = [
    ("connection/server_options.h", "max_connections", MAX_CONNECTIONS),
    ("connection/server_options.h", "idle_timeout", IDLE_TIMEOUT_MS),
    ("connection/server_options.h", "request_timeout", REQUEST_TIMEOUT_MS),
    ("connection/server_options.h", "max_body", MAX_BODY),
    ("connection/server_options.h", "max_streams", MAX_STREAMS),
    ("connection/server_options.h", "max_route_work", MAX_ROUTE_WORK),
    ("connection/server_options.h", "body_budget", BODY_BUDGET),
    ("http1/http1_wire.h", "HTTP1_HEADER_LIMIT", HTTP1_HEADER_LIMIT),
    ("http2/http2_session.h", "HTTP2_STREAM_WINDOW", HTTP2_STREAM_WINDOW),
    ("http2/http2_session.h", "HTTP2_MAX_FRAME_SIZE", HTTP2_MAX_FRAME_SIZE),
    ("http2/http2_session.h", "HTTP2_MAX_HEADER_LIST_SIZE", HTTP2_MAX_HEADER_LIST_SIZE),
    ("http2/http2_session.h", "HTTP2_MAX_CONTINUATIONS", HTTP2_MAX_CONTINUATIONS),
    ("http2/http2_session.h", "HTTP2_RESET_BURST", HTTP2_RESET_BURST),
]

HTTP_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                            "src", "hub", "http")

# A declaration with an initializer, "type name = value;" or "type name{value};".
_DECLARATION = re.compile(r"^\s*(?:inline\s+)?(?:constexpr\s+)?[\w:<>]+\s+(\w+)\s*(?:=\s*([^;{]+?)|\{(.+)\})\s*;",
                          re.MULTILINE)
_DURATION = re.compile(r"std::chrono::(seconds|milliseconds)\((\w+)\)")
_MS_PER = {"seconds": 1000, "milliseconds": 1}


def initializer_value(text):
    """The value of a C++ integer initializer made of literals, + - * << and
    parentheses, std::chrono::seconds(N) or milliseconds(N) as milliseconds;
    ValueError for anything else."""
    expression = _DURATION.sub(lambda m: f"({m[2]} * {_MS_PER[m[1]]})", text.strip())
    expression = re.sub(r"(?<=[0-9a-fA-F])[uUlL]+\b", "", expression.replace("'", ""))
    try:
        tree = ast.parse(expression, mode="eval")
    except SyntaxError:
        raise ValueError(f"not an integer initializer: {text!r}") from None
    allowed = (ast.Expression, ast.BinOp, ast.UnaryOp, ast.Constant, ast.Add, ast.Sub, ast.Mult, ast.LShift,
               ast.USub)
    for node in ast.walk(tree):
        if not isinstance(node, allowed) or (isinstance(node, ast.Constant) and type(node.value) is not int):
            raise ValueError(f"not an integer initializer: {text!r}")
    return eval(compile(tree, "<initializer>", "eval"))


def declared_values(source):
    """{name: value} of every integer declaration with an initializer in the
    C++ text `source`; initializers of another kind are left out."""
    values = {}
    for match in _DECLARATION.finditer(source):
        try:
            values[match[1]] = initializer_value(match[2] if match[2] is not None else match[3])
        except ValueError:
            pass
    return values


def differences_from_sources(folder=HTTP_SOURCES):
    """Every limit above whose C++ constant in `folder` is missing or differs,
    as (header, name, value here, value there or None); empty when all agree."""
    found = {}
    differences = []
    for header, name, ours in SOURCES:
        if header not in found:
            with open(os.path.join(folder, header), encoding="utf-8") as f:
                found[header] = declared_values(f.read())
        theirs = found[header].get(name)
        if theirs != ours:
            differences.append((header, name, ours, theirs))
    return differences
