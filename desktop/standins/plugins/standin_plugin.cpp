// One stand-in plugin library; the build makes fourteen of them, each with
// its own library name (ORVANI_STANDIN_PLUGIN_LIBRARY) and registration export
// (ORVANI_STANDIN_PLUGIN_EXPORT). Registering records the call and its
// registrar in the trace. The window-manager library also shows the top-level
// window once the message loop runs, when ORVANI_DEMO_SHOW=1, as a real
// application's window plugin would.
#include <windows.h>

#include "embedding/flutter_windows.h"
#include "standins/trace/standin_trace.h"

#define ORVANI_STRINGIFY_(x) #x
#define ORVANI_STRINGIFY(x) ORVANI_STRINGIFY_(x)

namespace {

#if ORVANI_STANDIN_PLUGIN_SHOWS_WINDOW
FlutterDesktopPluginRegistrarRef show_registrar = nullptr;

// A zero-delay thread timer: registration runs before the view is attached to
// the top-level window, so the window is looked up from the message loop.
void CALLBACK ShowTopLevelWindow(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(show_registrar);
  HWND view_window = view == nullptr ? nullptr : FlutterDesktopViewGetHWND(view);
  HWND top_level = view_window == nullptr ? nullptr : GetAncestor(view_window, GA_ROOT);
  if (top_level == nullptr || top_level == view_window) {
    return;
  }
  ShowWindow(top_level, SW_SHOWNORMAL);
  standin::Trace("plugin.show_window", {{"window", standin::Address(top_level)}});
}
#endif

}  // namespace

extern "C" __declspec(dllexport) void ORVANI_STANDIN_PLUGIN_EXPORT(
    FlutterDesktopPluginRegistrarRef registrar) {
  standin::Trace("plugin.register", {{"library", ORVANI_STANDIN_PLUGIN_LIBRARY},
                                     {"export", ORVANI_STRINGIFY(ORVANI_STANDIN_PLUGIN_EXPORT)},
                                     {"registrar", standin::Address(registrar)}});
#if ORVANI_STANDIN_PLUGIN_SHOWS_WINDOW
  if (standin::Environment(L"ORVANI_DEMO_SHOW") == L"1") {
    show_registrar = registrar;
    SetTimer(nullptr, 0, 0, ShowTopLevelWindow);
  }
#endif
}
