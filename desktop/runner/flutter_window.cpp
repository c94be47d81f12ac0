#include "runner/flutter_window.h"

#include "runner/plugin_registrant.h"

namespace orvani {

FlutterWindow::FlutterWindow(const flutter::EngineProject& source) : project(source) {}

FlutterWindow::~FlutterWindow() { view_controller.reset(); }

bool FlutterWindow::CreateContent() {
  if (!Win32Window::CreateContent()) {
    return false;
  }
  RECT frame = ClientArea();
  view_controller = std::make_unique<flutter::FlutterViewController>(
      frame.right - frame.left, frame.bottom - frame.top, project);
  if (view_controller->engine() == nullptr || view_controller->view() == nullptr) {
    return false;
  }
  RegisterNativePlugins(view_controller->engine());
  AttachContent(view_controller->view()->GetNativeWindow());
  view_controller->engine()->SetNextFrameCallback([] {});
  view_controller->ForceRedraw();
  return true;
}

void FlutterWindow::DestroyContent() {
  if (view_controller) {
    // Emptied before the controller goes, so that messages sent while the
    // engine shuts down no longer reach it.
    std::unique_ptr<flutter::FlutterViewController> controller = std::move(view_controller);
    controller.reset();
  }
  Win32Window::DestroyContent();
}

LRESULT FlutterWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (view_controller) {
    std::optional<LRESULT> result =
        view_controller->HandleTopLevelWindowProc(window, message, wparam, lparam);
    if (result) {
      return *result;
    }
  }
  // A controller whose creation failed is kept until the window object goes
  // and has no engine: only a working one reloads fonts.
  if (message == WM_FONTCHANGE && view_controller && view_controller->engine() != nullptr) {
    view_controller->engine()->ReloadSystemFonts();
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace orvani
