/*
 * Creates the engine, starts it and then makes the view, with ownership of the C engine moving to
 * the C controller once that exists. A null handle marks a failed construction, and the later
 * calls and the destructor then skip the library.
 */
#include "embedding/flutter/flutter_view_controller.h"

#include <iostream>

namespace flutter {

FlutterViewController::FlutterViewController(int width, int height, const EngineProject& project)
    : owned_engine(std::make_unique<FlutterEngine>(project)) {
  if (owned_engine->Run()) {
    handle = FlutterDesktopViewControllerCreate(width, height, owned_engine->engine());
  }
  if (handle == nullptr) {
    std::cerr << "Failed to create view controller." << std::endl;
    // No controller took the engine over, so the wrapper still owns it and frees it here.
    owned_engine.reset();
    return;
  }
  // Has to follow the successful create: without it, the controller and the wrapper's destructor
  // would both free the same engine.
  owned_engine->RelinquishEngine();
  owned_view = std::make_unique<FlutterView>(FlutterDesktopViewControllerGetView(handle));
}

FlutterViewController::~FlutterViewController() {
  if (handle != nullptr) {
    // Frees the C engine too; owned_engine no longer owns it.
    FlutterDesktopViewControllerDestroy(handle);
  }
}

void FlutterViewController::ForceRedraw() {
  if (handle != nullptr) {
    FlutterDesktopViewControllerForceRedraw(handle);
  }
}

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(HWND window, UINT message,
                                                                       WPARAM wparam,
                                                                       LPARAM lparam) {
  LRESULT result = 0;
  if (handle != nullptr &&
      FlutterDesktopViewControllerHandleTopLevelWindowProc(handle, window, message, wparam,
                                                           lparam, &result)) {
    return result;
  }
  return std::nullopt;
}

}  // namespace flutter
