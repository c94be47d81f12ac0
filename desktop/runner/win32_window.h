// The program's generic top-level window: one native window of the class
// "FLUTTER_RUNNER_WIN32_WINDOW", placed and sized in logical units scaled to
// its monitor's DPI, with one child (the content) filling its client area.
// It never shows itself: the window is created hidden.
//
// Thread: every operation runs on the thread that pumps the window's messages.
// Lifetime: the object must outlive its native window; the destructor destroys
// a native window that is still there. Errors are reported as bool results.
#ifndef ORVANI_DESKTOP_RUNNER_WIN32_WINDOW_H_
#define ORVANI_DESKTOP_RUNNER_WIN32_WINDOW_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace orvani {

// A pair of 32-bit values in logical units (1 unit = 1 pixel at 96 dpi).
struct WindowOrigin {
  std::int32_t x;
  std::int32_t y;
};

struct WindowSize {
  std::int32_t width;
  std::int32_t height;
};

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();

  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // The per-window message handler; ClassWindowProc routes every message of
  // the native window here once WM_NCCREATE has been seen.
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Creates the hidden native window (destroying one this object opened
  // before), applies the title-bar theme and creates the content. False if
  // the window could not be created or CreateContent failed; in the latter
  // case the hidden window remains until DisposeWindow or the destructor.
  bool OpenWindow(const std::wstring& title, WindowOrigin origin, WindowSize size);

  // Tears the content and the native window down; unregisters the window
  // class once no Win32Window object is left.
  void DisposeWindow();

  // Makes |child| the content: reparented, fitted to the client area, focused.
  void AttachContent(HWND child);

  RECT ClientArea() const;

  void SetQuitWhenClosed(bool quit);

 protected:
  // Called once the native window exists; its result becomes OpenWindow's.
  virtual bool CreateContent();

  // Called when the window is torn down.
  virtual void DestroyContent();

 private:
  friend LRESULT CALLBACK ClassWindowProc(HWND window, UINT message, WPARAM wparam,
                                          LPARAM lparam);

  bool quit_when_closed = false;
  HWND handle = nullptr;
  HWND content = nullptr;
};

// The window procedure of "FLUTTER_RUNNER_WIN32_WINDOW".
LRESULT CALLBACK ClassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Sets |window|'s dark-mode title bar from the user's app theme; leaves it
// alone when the theme setting cannot be read.
void ApplyTitleBarTheme(HWND window);

}  // namespace orvani

#endif  // ORVANI_DESKTOP_RUNNER_WIN32_WINDOW_H_
