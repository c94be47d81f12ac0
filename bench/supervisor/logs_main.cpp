// Log capture and GET /logs, measured in-process with the service's own code.
//   bench_logs PATH/TO/sample_program [lines]
// 1. Capture: start_process runs the sample program in "burst:<lines>" mode
//    (short lines "line <i>", written in large blocks as fast as it can); the
//    time runs from the launch until "line <lines>" is the newest log entry.
//    The log must then hold the newest 100 lines in order with no gap, and a
//    burst of exactly 100 lines must be kept whole: no line lost.
// 2. GET /logs with 100 lines in the log: the route table's reply, timed per
//    call (the transport's own work is in bench/peers/ping.sh).
// Prints one "key value" pair per line for bench/supervisor/logs.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "hub/routes/routes.h"
#include "hub/supervisor/supervisor.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvani::hub::Supervisor;

std::vector<std::string> entries(const Supervisor& supervisor) {
  const std::string& text = *supervisor.read_logs();
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;  // each entry ends with a line feed, and entries are joined by one
  }
  return lines;
}

bool newest_is(const Supervisor& supervisor, const std::string& line) {
  const std::string& text = *supervisor.read_logs();
  const std::string tail = line + "\n";
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Seconds from the launch until the last line is captured; exits on a lost line.
double capture(Supervisor& supervisor, const std::string& program, long lines) {
  const auto began = Clock::now();
  const std::string failure = supervisor.start_process(program, "burst:" + std::to_string(lines));
  if (!failure.empty()) {
    std::fprintf(stderr, "launch failed: %s\n", failure.c_str());
    std::exit(1);
  }
  const std::string last = "line " + std::to_string(lines);
  while (!newest_is(supervisor, last)) {
    if (Clock::now() - began > std::chrono::minutes(5)) {
      std::fprintf(stderr, "\"%s\" never arrived\n", last.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const std::vector<std::string> held = entries(supervisor);
  const long expected = std::min<long>(lines, static_cast<long>(orvani::hub::LOG_CAPACITY));
  for (long k = 0; k < expected; ++k) {
    const std::string want = "line " + std::to_string(lines - expected + 1 + k);
    if (held[held.size() - expected + k] != want) {
      std::fprintf(stderr, "lost line: expected \"%s\", log has \"%s\"\n", want.c_str(),
                   held[held.size() - expected + k].c_str());
      std::exit(1);
    }
  }
  supervisor.stop_process();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_logs PATH/TO/sample_program [lines]\n");
    return 2;
  }
  const std::string program = argv[1];
  const long lines = argc > 2 ? std::atol(argv[2]) : 2'000'000;

  Supervisor supervisor;
  capture(supervisor, program, 100);  // kept whole: checked inside
  const double seconds = capture(supervisor, program, lines);
  std::printf("capture_lines %ld\ncapture_seconds %.3f\ncapture_lines_per_second %.0f\n", lines, seconds,
              lines / seconds);

  // The log now holds 100 lines of the burst ("line 1999901" ...).
  // GET /logs does not look at the digest.
  const orvani::hub::Routes routes(supervisor, "0000000000000000000000000000000000000000000000000000000000000000");
  orvani::hub::RequestHead head;
  head.method = "GET";
  head.target = "/logs";
  head.host = "127.0.0.1:47890";
  constexpr int calls = 200'000;
  std::vector<double> nanos;
  nanos.reserve(calls);
  std::size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    const orvani::hub::Decision decision = routes.route(head);
    const auto t1 = Clock::now();
    const auto& reply = std::get<orvani::hub::Reply>(decision);
    bytes = reply.body_view().size();
    nanos.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    if (reply.status != 200 || bytes == 0) {
      std::fprintf(stderr, "GET /logs: status %u with %zu body bytes\n", reply.status, bytes);
      return 1;
    }
  }
  std::sort(nanos.begin(), nanos.end());
  double total = 0;
  for (const double n : nanos) total += n;
  std::printf("logs_body_bytes %zu\nlogs_route_ns_mean %.0f\nlogs_route_ns_p50 %.0f\nlogs_route_ns_p99 %.0f\n", bytes,
              total / calls, nanos[calls / 2], nanos[calls * 99 / 100]);
  return 0;
}
