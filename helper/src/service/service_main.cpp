#include "service/service_main.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/event_log_win.h"
#include "platform/fatal.h"
#include "platform/wide_win.h"
#include "hub/app/app.h"
#include "hub/events/events.h"
#include "hub/expected_digest.h"
#include "hub/supervisor/start.h"

namespace orvani::service {
namespace {

// What the service thread publishes for the control handler and the fatal
// reporter, which run on other threads: the status handle once registration
// succeeded, and the event sink while service_entry runs. The handler gets
// its address as context data.
struct ServiceState {
  std::atomic<SERVICE_STATUS_HANDLE> handle{nullptr};
  std::atomic<hub::EventSink*> events{nullptr};
  std::atomic<bool> fatal_stop{false};
};
ServiceState service_state;

SERVICE_STATUS status_record(DWORD state, DWORD win32_exit_code = NO_ERROR, DWORD specific_exit_code = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = specific_exit_code;
  return status;
}

class EventLogSink final : public hub::EventSink {
 public:
  explicit EventLogSink(const EventLog& log) : log_(log) {}
  void write(const hub::Event& event) noexcept override {
    const hub::EventKindInfo& info = hub::event_kind_info(event.kind);
    log_.report(static_cast<std::uint16_t>(info.type), info.id, event.text);
  }

 private:
  const EventLog& log_;
};

// The fatal reporter: the error event with the message as on standard error,
// then SERVICE_STOPPED with the system error code as the service's own code
// (FATAL_EXIT_CODE when the failure has none), so that the service manager
// shows why the service ended instead of RUNNING with no process behind it.
void report_fatal(void* context, const FatalReport& failure) noexcept {
  auto& state = *static_cast<ServiceState*>(context);
  if (hub::EventSink* events = state.events.load()) events->write(hub::fatal_event(failure.message));
  if (SERVICE_STATUS_HANDLE handle = state.handle.load()) {
    state.fatal_stop.store(true);
    const DWORD code = failure.os_error != 0 ? failure.os_error : static_cast<DWORD>(FATAL_EXIT_CODE);
    SERVICE_STATUS stopped = status_record(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, code);
    SetServiceStatus(handle, &stopped);
  }
}

// Registers the control handler, reports SERVICE_RUNNING and serves the hub
// on this thread. Returns at once if the registration or the status report
// fails (the service manager then ends the service), otherwise never.
void run_service(hub::HubApp& app, hub::EventSink& events) {
  SERVICE_STATUS_HANDLE handle;
  {
    const std::wstring name = to_wide(SERVICE_NAME);
    handle = RegisterServiceCtrlHandlerExW(name.c_str(), handle_control, &service_state);
  }
  if (!handle) return;
  service_state.handle.store(handle);

  // Straight to SERVICE_RUNNING, before the listener is bound.
  SERVICE_STATUS running = status_record(SERVICE_RUNNING);
  if (!SetServiceStatus(handle, &running)) return;
  events.write(hub::started_event(ORVANI_VERSION_TEXT, hub::HUB_ADDRESS, hub::HUB_PORT, hub::EXPECTED_DIGEST));

  app.serve();
}

}  // namespace

void WINAPI service_entry(DWORD, LPWSTR*) {
  // The event source, the fatal reporter over it and the hub, for the whole
  // life of the service. The service ends by ExitProcess (handle_control) or
  // a fatal error with all of them still in place: the output readers never
  // outlive the log they write into.
  const EventLog log{SERVICE_NAME};
  EventLogSink events(log);
  service_state.events.store(&events);
  set_fatal_reporter({report_fatal, &service_state});
  // An exception that escapes a worker's handler would otherwise abort the
  // process with the service manager still showing RUNNING.
  terminate_through_fatal();

  try {
    // Programs are started only from this executable's own folder, found
    // once here; when it cannot be found every start is refused and the log
    // says why.
    hub::HubApp app({.program_folder = hub::find_program_folder(),
                     .expected_digest = hub::EXPECTED_DIGEST,
                     .events = &events});
    run_service(app, events);
  } catch (...) {
    // The runtime could not be created, or ended by an exception: told as a
    // fatal error (out of memory with ERROR_NOT_ENOUGH_MEMORY), so that the
    // service manager sees the service stopped with a code and the event
    // log says why.
    fatal_exception(std::current_exception());
  }
  set_fatal_reporter({});
  service_state.events.store(nullptr);
}

DWORD WINAPI handle_control(DWORD control, DWORD, LPVOID, LPVOID context) {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      std::fflush(stdout);
      // Report the requested stop as a stop, so the service manager records no
      // unexpected end and runs no recovery action; then end at once. Nothing
      // else is wound down: open requests get no reply and the managed
      // program keeps running.
      if (auto* state = static_cast<ServiceState*>(context)) {
        if (hub::EventSink* events = state->events.load()) events->write(hub::stopped_event());
        if (SERVICE_STATUS_HANDLE handle = state->handle.load()) {
          SERVICE_STATUS stopped = status_record(SERVICE_STOPPED);
          SetServiceStatus(handle, &stopped);
        }
      }
      ExitProcess(0);
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool fatal_stop_reported() { return service_state.fatal_stop.load(); }

}  // namespace orvani::service
