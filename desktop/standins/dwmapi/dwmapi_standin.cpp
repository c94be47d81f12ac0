// A stand-in dwmapi.dll for tests: placed beside a copy of the program, it
// records DwmSetWindowAttribute calls in the trace instead of changing
// anything.
#include <windows.h>

#include "standins/trace/standin_trace.h"

extern "C" __declspec(dllexport) HRESULT WINAPI DwmSetWindowAttribute(HWND window, DWORD attribute,
                                                                     LPCVOID value, DWORD size) {
  std::string shown = "(unread)";
  if (value != nullptr && size == sizeof(DWORD)) {
    shown = standin::Number(*static_cast<const DWORD*>(value));
  }
  standin::Trace("dwm.set_window_attribute", {{"window", standin::Address(window)},
                                              {"attribute", standin::Number(attribute)},
                                              {"value", shown},
                                              {"size", standin::Number(size)}});
  return S_OK;
}
