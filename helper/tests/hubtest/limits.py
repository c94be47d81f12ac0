"""The hub's limits as a client meets them, for the tests that check them,
read from the server itself: `hub_devserver --print-limits` of the build
under test prints them as JSON (helper/src/hub/app/limits.h; what each one
bounds is described in helper/src/hub/http/connection/server_options.h).

load() runs it, before any test module takes a name from here; each member
is then the name in upper case: MAX_BODY, HTTP1_HEADER_LIMIT, IDLE_TIMEOUT_MS
(durations are in milliseconds), HTTP2_CONNECTION_WINDOW, ..."""

import json
import subprocess

KIB = 1 << 10
MIB = 1 << 20

_values = None


def read(command, env=None, timeout=120):
    """{member: value} as `command` (a hub_devserver, possibly behind a
    wrapper such as wine) prints them with --print-limits. Raises RuntimeError
    when it fails or prints no such object."""
    result = subprocess.run([*command, "--print-limits"], env=env, capture_output=True, text=True, timeout=timeout,
                            stdin=subprocess.DEVNULL, check=False)
    try:
        values = json.loads(result.stdout) if result.returncode == 0 else None
    except ValueError:
        values = None
    if not isinstance(values, dict) or not all(type(v) is int for v in values.values()):
        raise RuntimeError(f"{' '.join(command)} --print-limits gave exit code {result.returncode}, printed "
                           f"{result.stdout!r} {result.stderr!r}")
    return values


def load(command, env=None):
    """Takes the limits from `command` (see read) for every name here."""
    global _values
    _values = read(command, env)


def __getattr__(name):
    if not name.isupper():
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if _values is None:
        raise RuntimeError(f"hubtest.limits.{name}: no limits loaded; call hubtest.limits.load(hub_devserver) first")
    try:
        return _values[name.lower()]
    except KeyError:
        raise AttributeError(f"the server prints no limit {name.lower()!r}") from None
