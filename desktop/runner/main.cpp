/*
 * Runs the program on one thread: console, COM, engine project and window first, then the message
 * loop until WM_QUIT.
 */
#include <windows.h>

#include <objbase.h>

#include <cstdlib>

#include "embedding/flutter/engine_project.h"
#include "runner/flutter_window.h"
#include "runner/utils.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // Without a parent console, a new one is opened only under a debugger.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) {
    orvani::AttachNewConsole();
  }
  // Plugins use COM on this thread; the result is not needed.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  flutter::EngineProject project(L"data");
  // Must be set before the window copies the project; later changes here would not reach the
  // engine.
  project.entrypoint_arguments = orvani::CollectEntrypointArguments();

  orvani::FlutterWindow window(project);
  if (!window.OpenWindow(L"Orvani", {10, 10}, {1280, 720})) {
    return EXIT_FAILURE;
  }
  window.SetQuitWhenClosed(true);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  CoUninitialize();
  return EXIT_SUCCESS;
}
