// A running Flutter engine with its view.
//
// Thread: the window thread only. Errors: when the engine cannot be created or
// started or the view cannot be made, the constructor writes
// "Failed to create view controller." to standard error and engine() and
// view() are null; the object stays usable and destroys cleanly.
#ifndef ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_VIEW_CONTROLLER_H_
#define ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_VIEW_CONTROLLER_H_

#include <memory>
#include <optional>

#include "embedding/flutter/engine_project.h"
#include "embedding/flutter/flutter_engine.h"
#include "embedding/flutter/flutter_view.h"
#include "embedding/flutter_windows.h"

namespace flutter {

class FlutterViewController {
 public:
  // Creates and starts an engine for |project| and a view of |width| x
  // |height| physical pixels.
  FlutterViewController(int width, int height, const EngineProject& project);
  // Destroys the view and shuts the engine down.
  ~FlutterViewController();

  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;

  FlutterEngine* engine() const { return owned_engine.get(); }
  FlutterView* view() const { return owned_view.get(); }

  // Schedules a new frame.
  void ForceRedraw();

  // Offers a message of the top-level window to Flutter; the result if Flutter
  // handled it, nothing otherwise.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                  LPARAM lparam);

 private:
  std::unique_ptr<FlutterEngine> owned_engine;
  std::unique_ptr<FlutterView> owned_view;
  FlutterDesktopViewControllerRef handle = nullptr;
};

}  // namespace flutter

#endif  // ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_VIEW_CONTROLLER_H_
