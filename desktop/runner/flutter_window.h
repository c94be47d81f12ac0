// The program's top-level window with the Flutter view as its content. Every
// message of the window is offered to Flutter before Win32Window handles it.
//
// Thread: the window thread only. Lifetime: owns its view controller (and so
// the engine) from CreateContent until the native window is destroyed.
#ifndef ORVANI_DESKTOP_RUNNER_FLUTTER_WINDOW_H_
#define ORVANI_DESKTOP_RUNNER_FLUTTER_WINDOW_H_

#include <memory>

#include "embedding/flutter/engine_project.h"
#include "embedding/flutter/flutter_view_controller.h"
#include "runner/win32_window.h"

namespace orvani {

class FlutterWindow : public Win32Window {
 public:
  // Copies |source|; the engine is created by OpenWindow.
  explicit FlutterWindow(const flutter::EngineProject& source);
  ~FlutterWindow() override;

  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;

 protected:
  // False if the view controller has no engine or no view; the half-built
  // controller is then kept until DestroyContent or the destructor.
  bool CreateContent() override;
  void DestroyContent() override;

 private:
  flutter::EngineProject project;
  std::unique_ptr<flutter::FlutterViewController> view_controller;
};

}  // namespace orvani

#endif  // ORVANI_DESKTOP_RUNNER_FLUTTER_WINDOW_H_
