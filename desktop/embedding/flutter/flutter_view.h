// The Flutter view: a native child window that the engine draws into.
// Owned by its FlutterViewController; valid while that controller lives.
#ifndef ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_VIEW_H_
#define ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_VIEW_H_

#include "embedding/flutter_windows.h"

namespace flutter {

class FlutterView {
 public:
  explicit FlutterView(FlutterDesktopViewRef view) : handle(view) {}

  // The view's native window, destroyed with the view.
  HWND GetNativeWindow() const { return FlutterDesktopViewGetHWND(handle); }

 private:
  FlutterDesktopViewRef handle;
};

}  // namespace flutter

#endif  // ORVANI_DESKTOP_EMBEDDING_FLUTTER_FLUTTER_VIEW_H_
