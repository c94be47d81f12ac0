#include "service/windows.h"

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/wide_win.h"
#include "service/hub/expected_digest.h"
#include "service/hub/http/server.h"
#include "service/hub/supervisor/start.h"
#include "service/hub/supervisor/supervisor.h"

namespace orvani::service {
namespace asio = boost::asio;
namespace {

// Published by run_service once the handler is registered, read by the stop
// control. The handler gets its address as context data.
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

SERVICE_STATUS status_record(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = NO_ERROR;
  return status;
}

// Completes with 0 if serve_hub ever returns, or with the Windows error code of
// a failed registration or status report.
asio::awaitable<DWORD> run_service(const hub::Routes& routes, asio::any_io_executor workers) {
  SERVICE_STATUS_HANDLE handle;
  {
    const std::wstring name = to_wide(SERVICE_NAME);
    handle = RegisterServiceCtrlHandlerExW(name.c_str(), handle_control, &status_handle);
  }
  if (!handle) co_return GetLastError();
  status_handle.store(handle);

  // Straight to SERVICE_RUNNING, before the listener is bound.
  SERVICE_STATUS running = status_record(SERVICE_RUNNING);
  if (!SetServiceStatus(handle, &running)) co_return GetLastError();

  co_await hub::serve_hub(routes, std::move(workers));
  co_return 0;
}

}  // namespace

void WINAPI service_entry(DWORD, LPWSTR*) {
  // The managed program's record and log, for the whole life of the service,
  // and the route table over them. Both are made before the runtime so that
  // they outlive every connection task. The service ends by ExitProcess
  // (handle_control) with both still in place: the output readers never
  // outlive the log they write into.
  // Programs are started only from this executable's own folder, found once
  // here; when it cannot be found every start is refused and the log says why.
  hub::Supervisor supervisor(hub::find_program_folder());
  const hub::Routes routes(supervisor, hub::EXPECTED_DIGEST, hub::HUB_PORT);

  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const unsigned worker_count = std::max<unsigned>(1, system.dwNumberOfProcessors);

  try {
    asio::thread_pool workers(worker_count);
    asio::io_context service_thread(1);
    auto done = asio::co_spawn(service_thread, run_service(routes, workers.get_executor()), asio::use_future);
    service_thread.run();
    try {
      (void)done.get();
    } catch (...) {
    }
    workers.stop();
    workers.join();
  } catch (...) {
    // The runtime could not be created: return silently.
  }
}

DWORD WINAPI handle_control(DWORD control, DWORD, LPVOID, LPVOID context) {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      std::fflush(stdout);
      // Report the requested stop as a stop, so the service manager records no
      // unexpected end and runs no recovery action; then end at once. Nothing
      // else is wound down: open requests get no reply and the managed
      // program keeps running.
      auto* slot = static_cast<std::atomic<SERVICE_STATUS_HANDLE>*>(context);
      if (SERVICE_STATUS_HANDLE handle = slot ? slot->load() : nullptr) {
        SERVICE_STATUS stopped = status_record(SERVICE_STOPPED);
        SetServiceStatus(handle, &stopped);
      }
      ExitProcess(0);
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace orvani::service
