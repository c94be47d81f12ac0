#pragma once
// Every limit a client of the hub meets, as one JSON object: what
// `hub_devserver --print-limits` prints and the tests and benchmarks read
// (helper/tests/hubtest/limits.py), so that they take the numbers from the
// program instead of keeping copies. Each limit is described where it is set:
// server_options.h, and the constants of http1_parser.h and http2_session.h
// it points to.

#include <string>

#include "hub/http/connection/server_options.h"

namespace orvani::hub {

// An object with one member per limit, in lower_snake case: the fields of
// `options` (durations as milliseconds, "idle_timeout_ms"), the HTTP/1 and
// HTTP/2 constants ("http1_header_limit", "http2_stream_window", ...) and
// "http2_connection_window", the window every HTTP/2 connection keeps. One
// member a line, ending with a line feed. Pure; thread-safe.
std::string limits_json(const ServerOptions& options = {});

}  // namespace orvani::hub
