// hub_devserver [--port N] [--threads N] [--program-folder DIR] [--max-connections N]
// Serves the hub's real routes on 127.0.0.1 in the foreground until killed:
// the accept loop on the main thread, connections on a pool of N worker
// threads (default: one per logical processor), with the service's limits
// except the connection cap, which benchmarks raise. Programs are started only
// from DIR or below (default: this program's own folder), as the service
// starts them only from its own. For tests and benchmarks on
// Linux; the service itself runs the same code under the service manager.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "hub/expected_digest.h"
#include "hub/http/server/runtime.h"
#include "hub/http/server/server.h"
#include "hub/supervisor/start.h"
#include "hub/supervisor/supervisor.h"

namespace {

namespace asio = boost::asio;
using orvani::hub::HUB_PORT;

bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), out);
  return error == std::errc() && end == view.data() + view.size() && out <= max;
}

int usage() {
  std::fputs("usage: hub_devserver [--port N] [--threads N] [--program-folder DIR] [--max-connections N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = HUB_PORT;
  unsigned long threads = orvani::hub::default_worker_count();
  std::string_view program_folder;  // empty: this program's own folder
  orvani::hub::ServerOptions options;
  unsigned long max_connections = options.max_connections;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option(argv[i]);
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

  // Made before the runtime, so that both outlive every connection task.
  orvani::hub::ProgramFolder folder = orvani::hub::find_program_folder(program_folder);
  if (!folder.failure.empty()) std::fprintf(stderr, "%s\n", folder.failure.c_str());
  orvani::hub::Supervisor supervisor(std::move(folder));
  orvani::hub::HubRuntime runtime(static_cast<unsigned>(threads));
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(orvani::hub::HUB_ADDRESS),
                                         static_cast<std::uint16_t>(port));
  auto listener = orvani::hub::open_listener(runtime.service_executor(), endpoint);
  const std::uint16_t bound = listener.local_endpoint().port();
  // The Host a client names carries the port actually served.
  const orvani::hub::Routes routes(supervisor, orvani::hub::EXPECTED_DIGEST, bound);
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(bound));
  std::fflush(stdout);

  // Returns only by an exception, which ends the program.
  runtime.run(orvani::hub::accept_connections(listener, routes, runtime.workers(), options));
  return 0;
}
