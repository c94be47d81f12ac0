#pragma once
// The service-manager glue of "OrvaniHelperService": the handshake with the
// service manager around the hub (hub/app), which it only runs. Windows only.
//
// Threads: `service_entry` runs on the service thread the dispatcher creates;
// `handle_control` runs on the main thread inside StartServiceCtrlDispatcherW.
// They share the status handle, published once registration succeeded, and
// the event sink. A fatal error on any thread writes the error event and
// reports SERVICE_STOPPED with its system error code before the process ends
// (platform/fatal.h; service_entry installs the reporter).

#include <windows.h>

#include <string_view>

namespace orvani::service {

inline constexpr std::string_view SERVICE_NAME = "OrvaniHelperService";

// The service's main callback (LPSERVICE_MAIN_FUNCTIONW). Puts the hub
// together (hub/app: the supervisor of the managed program, its start
// warnings, the route table and the runtime with its default worker count),
// then registers the control handler, reports SERVICE_RUNNING, writes the
// "started" event and serves the hub on 127.0.0.1:47890 on this thread;
// returns at once if the registration or the status report fails (the
// runtime is then shut down). The service manager's arguments are not read.
// A start request that did not start the program becomes a warning (at most
// 10 a minute, then a summary of those left out).
void WINAPI service_entry(DWORD argc, LPWSTR* argv);

// The control handler (LPHANDLER_FUNCTION_EX). Stop: flushes standard output,
// writes the "stopped" event, reports SERVICE_STOPPED with exit code 0 and ends the process with exit
// code 0 (the call does not return). Interrogate: NO_ERROR. Anything else:
// ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI handle_control(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// True once a fatal error has reported SERVICE_STOPPED: the failing thread is
// about to end the process with FATAL_EXIT_CODE. Any thread.
bool fatal_stop_reported();

}  // namespace orvani::service
