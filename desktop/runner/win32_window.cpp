/*
 * Opens, sizes and tears down a native top-level window and keeps one child window fitted to its
 * client area. OpenWindow registers the shared window class if needed and passes the object itself
 * to CreateWindowExW; ClassWindowProc stores that pointer in the window during WM_NCCREATE and
 * from then on forwards messages to HandleMessage. Teardown can start from the object or from
 * Windows sending WM_DESTROY. Both ways meet in DisposeWindow, which therefore has to bear being
 * entered a second time. The object count and the registration record are process-wide and tie the
 * class's registration to the objects.
 */
#include "runner/win32_window.h"

#include <dwmapi.h>

#include <memory>
#include <type_traits>

#include "embedding/flutter_windows.h"

namespace orvani {
namespace {

constexpr wchar_t WINDOW_CLASS_NAME[] = L"FLUTTER_RUNNER_WIN32_WINDOW";
constexpr int APP_ICON_ID = 101;

constexpr wchar_t THEME_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t THEME_VALUE[] = L"AppsUseLightTheme";
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers lack the name.
constexpr DWORD DARK_MODE_ATTRIBUTE = 20;

// Win32Window objects alive in the process.
std::int32_t live_windows = 0;

struct WindowClassRecord {
  bool registered = false;
};

WindowClassRecord& ClassRecord() {
  static WindowClassRecord record;
  return record;
}

struct LibraryCloser {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using LibraryHandle = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryCloser>;

// Per-monitor scaling of the caption and borders exists only on Windows 10
// 1607 and later, so the function is looked up rather than imported: a
// load-time import would keep the program from starting on older systems.
void EnableNonClientScaling(HWND window) {
  // LoadLibraryA takes a reference even when the module is already loaded; the handle gives it
  // back on every return path.
  LibraryHandle user32(LoadLibraryA("User32.dll"));
  if (!user32) {
    return;
  }
  FARPROC proc = GetProcAddress(user32.get(), "EnableNonClientDpiScaling");
  if (proc == nullptr) {
    return;
  }
  using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
  reinterpret_cast<EnableNonClientDpiScalingFn>(reinterpret_cast<void (*)()>(proc))(window);
}

void RegisterWindowClass() {
  WindowClassRecord& record = ClassRecord();
  if (record.registered) {
    return;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = ClassWindowProc;
  window_class.cbClsExtra = 0;
  window_class.cbWndExtra = 0;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(APP_ICON_ID));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = nullptr;
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = WINDOW_CLASS_NAME;
  // A failure shows up as CreateWindowExW failing.
  RegisterClassW(&window_class);
  record.registered = true;
}

void UnregisterWindowClass() {
  UnregisterClassW(WINDOW_CLASS_NAME, nullptr);
  ClassRecord().registered = false;
}

// Truncates toward zero: at 120 dpi the factor is 1.25, so 10 logical units become 12 pixels.
int Scale(std::int32_t logical, double scale_factor) {
  return static_cast<int>(logical * scale_factor);
}

}  // namespace

Win32Window::Win32Window() { ++live_windows; }

// The derived part is already gone when this runs, so the DestroyContent call inside DisposeWindow
// reaches the empty base version. A derived class that has content to release must do so in its
// own destructor.
Win32Window::~Win32Window() {
  // Lowered before DisposeWindow, which unregisters the class only when it finds the count at
  // zero.
  --live_windows;
  DisposeWindow();
}

bool Win32Window::OpenWindow(const std::wstring& title, WindowOrigin origin, WindowSize size) {
  DisposeWindow();
  RegisterWindowClass();

  // The unscaled origin picks the monitor, whose DPI then scales both origin and size. At 144 dpi
  // the factor is 1.5, so a width of 1280 becomes 1920 pixels.
  HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  UINT dpi = FlutterDesktopGetDpiForMonitor(monitor);
  double scale_factor = dpi / 96.0;

  HWND window = CreateWindowExW(0, WINDOW_CLASS_NAME, title.c_str(), WS_OVERLAPPEDWINDOW,
                                Scale(origin.x, scale_factor), Scale(origin.y, scale_factor),
                                Scale(size.width, scale_factor), Scale(size.height, scale_factor),
                                nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) {
    return false;
  }
  // WM_NCCREATE has already set handle by now, so CreateContent can use ClientArea and
  // AttachContent.
  ApplyTitleBarTheme(window);
  return CreateContent();
}

void Win32Window::DisposeWindow() {
  DestroyContent();
  if (handle != nullptr) {
    // DestroyWindow sends WM_DESTROY before it returns, so HandleMessage runs DisposeWindow again
    // inside this call. DestroyContent is then called twice, and overrides must tolerate that.
    DestroyWindow(handle);
    handle = nullptr;
  }
  if (live_windows == 0) {
    UnregisterWindowClass();
  }
}

void Win32Window::AttachContent(HWND child) {
  content = child;
  SetParent(child, handle);
  RECT frame = ClientArea();
  MoveWindow(child, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
             TRUE);
  SetFocus(child);
}

RECT Win32Window::ClientArea() const {
  RECT frame{};
  GetClientRect(handle, &frame);
  return frame;
}

void Win32Window::SetQuitWhenClosed(bool quit) { quit_when_closed = quit; }

bool Win32Window::CreateContent() { return true; }

void Win32Window::DestroyContent() {}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Cleared first so that DisposeWindow does not call DestroyWindow on a window that is
      // already being destroyed.
      handle = nullptr;
      DisposeWindow();
      if (quit_when_closed) {
        PostQuitMessage(0);
      }
      return 0;

    case WM_SIZE: {
      RECT frame = ClientArea();
      if (content != nullptr) {
        MoveWindow(content, frame.left, frame.top, frame.right - frame.left,
                   frame.bottom - frame.top, TRUE);
      }
      return 0;
    }

    case WM_ACTIVATE:
      if (content != nullptr) {
        SetFocus(content);
      }
      return 0;

    case WM_DPICHANGED: {
      // lparam points to the rectangle Windows proposes for the new DPI. The resize brings a
      // WM_SIZE, which refits the content.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }

    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTitleBarTheme(window);
      return 0;
  }
  return DefWindowProcW(handle, message, wparam, lparam);
}

LRESULT CALLBACK ClassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* object = static_cast<Win32Window*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
    EnableNonClientScaling(window);
    // Set here because CreateWindowExW has not returned yet, while a WM_SIZE sent during creation
    // already reads handle through ClientArea.
    object->handle = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // Null for messages that arrive ahead of WM_NCCREATE, such as WM_GETMINMAXINFO; those get
  // default handling.
  auto* object = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (object != nullptr) {
    return object->HandleMessage(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void ApplyTitleBarTheme(HWND window) {
  DWORD light = 0;
  DWORD size = sizeof(light);
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, THEME_KEY, THEME_VALUE, RRF_RT_REG_DWORD,
                                nullptr, &light, &size);
  if (status != ERROR_SUCCESS) {
    return;
  }
  // A stored 0 means apps use the dark theme, so the sense is inverted for the window attribute.
  BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window, DARK_MODE_ATTRIBUTE, &dark, sizeof(dark));
}

}  // namespace orvani
