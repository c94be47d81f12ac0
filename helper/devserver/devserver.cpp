// hub_devserver [--port N] [--threads N] [--program-folder DIR] [--max-connections N] [--print-limits]
// Serves the hub's real routes on 127.0.0.1 in the foreground until killed:
// the hub put together as the service puts it (hub/app), the accept loop on
// the main thread, connections on a pool of N worker threads (default: one
// per logical processor), with the service's limits except the connection
// cap, which benchmarks raise. Programs are started only from DIR or below
// (default: this program's own folder), as the service starts them only from
// its own; warnings of starts that did not start the program go nowhere.
// With --print-limits it prints, as JSON, every limit a client of this server
// would meet (hub/app/limits.h) and exits 0. For tests and benchmarks on
// Linux; the service itself runs the same code under the service manager.

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "hub/app/app.h"
#include "hub/app/limits.h"
#include "hub/expected_digest.h"
#include "hub/supervisor/start.h"

namespace {

using orvani::hub::HUB_PORT;

bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), out);
  return error == std::errc() && end == view.data() + view.size() && out <= max;
}

int usage() {
  std::fputs("usage: hub_devserver [--port N] [--threads N] [--program-folder DIR] [--max-connections N] "
             "[--print-limits]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = HUB_PORT;
  unsigned long threads = orvani::hub::default_worker_count();
  std::string_view program_folder;  // empty: this program's own folder
  orvani::hub::ServerOptions options;
  unsigned long max_connections = options.max_connections;
  bool print_limits = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option(argv[i]);
    if (option == "--print-limits") {
      print_limits = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (option == "--port") {
      if (!parse_number(argv[++i], 65535, port)) return usage();
    } else if (option == "--program-folder") {
      program_folder = argv[++i];
      if (program_folder.empty()) return usage();
    } else if (option == "--threads") {
      if (!parse_number(argv[++i], 1024, threads) || threads == 0) return usage();
    } else if (option == "--max-connections") {
      if (!parse_number(argv[++i], 1000000, max_connections) || max_connections == 0) return usage();
    } else {
      return usage();
    }
  }

  options.max_connections = max_connections;
  if (print_limits) {
    std::fputs(orvani::hub::limits_json(options).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  orvani::hub::ProgramFolder folder = orvani::hub::find_program_folder(program_folder);
  if (!folder.failure.empty()) std::fprintf(stderr, "%s\n", folder.failure.c_str());
  orvani::hub::HubApp app({.port = static_cast<std::uint16_t>(port),
                           .workers = static_cast<unsigned>(threads),
                           .server = options,
                           .program_folder = std::move(folder),
                           .expected_digest = orvani::hub::EXPECTED_DIGEST});
  // The Host a client names carries the port actually served.
  const std::uint16_t bound = app.listen();
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(bound));
  std::fflush(stdout);

  // Returns only by an exception, which ends the program.
  app.serve();
  return 0;
}
