// One stand-in plugin library; the build makes fourteen of them, each with
// its own library name (ORVANI_STANDIN_PLUGIN_LIBRARY) and registration export
// (ORVANI_STANDIN_PLUGIN_EXPORT). Registering records the call, its
// registrar, the COM apartment of the calling thread (plugins that use COM
// need the host's single-threaded apartment by then) and the parent of the
// engine's view (the host attaches the view only after registration). The window-manager library also shows the top-level
// window once the message loop runs, when ORVANI_DEMO_SHOW=1, as a real
// application's window plugin would.
#include <windows.h>

#include <objbase.h>

#include <string>

#include "embedding/flutter_windows.h"
#include "standins/trace/standin_trace.h"

#define ORVANI_STRINGIFY_(x) #x
#define ORVANI_STRINGIFY(x) ORVANI_STRINGIFY_(x)

namespace {

// CoGetApartmentType's answer for the calling thread: "sta", "mainsta" (the
// process's first single-threaded apartment), "mta", "na", or "none" when the
// thread has not entered COM.
std::string Apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  HRESULT result = CoGetApartmentType(&type, &qualifier);
  if (result == CO_E_NOTINITIALIZED) {
    return "none";
  }
  if (FAILED(result)) {
    return standin::HexNumber(static_cast<std::uint32_t>(result));
  }
  switch (type) {
    case APTTYPE_STA:
      return "sta";
    case APTTYPE_MAINSTA:
      return "mainsta";
    case APTTYPE_MTA:
      return "mta";
    case APTTYPE_NA:
      return "na";
    default:
      return standin::Number(type);
  }
}

// The parent of the registrar's view window; the message-only parent while
// the host has not attached the view.
std::string ViewParent(FlutterDesktopPluginRegistrarRef registrar) {
  FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(registrar);
  HWND view_window = view == nullptr ? nullptr : FlutterDesktopViewGetHWND(view);
  if (view_window == nullptr) {
    return "none";
  }
  return standin::Address(GetAncestor(view_window, GA_PARENT));
}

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
                                     {"registrar", standin::Address(registrar)},
                                     {"apartment", Apartment()},
                                     {"view_parent", ViewParent(registrar)}});
#if ORVANI_STANDIN_PLUGIN_SHOWS_WINDOW
  if (standin::Environment(L"ORVANI_DEMO_SHOW") == L"1") {
    show_registrar = registrar;
    SetTimer(nullptr, 0, 0, ShowTopLevelWindow);
  }
#endif
}
