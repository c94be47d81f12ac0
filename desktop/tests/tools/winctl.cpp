// Test tool: finds a top-level window by class name and reports on it or
// posts messages to it. Output is "key=value" lines on standard output.
//   winctl wait CLASS TIMEOUT_MS [visible]   until it exists (and is visible)
//   winctl gone CLASS TIMEOUT_MS             until no such window exists
//   winctl info CLASS                        place, size, visibility, child
//   winctl post CLASS MESSAGE [WPARAM [LPARAM]]
//   winctl hold CLASS                        keeps a hidden top-level window of
//                                            its own class CLASS until standard
//                                            input ends; prints "holder=HWND"
//                                            once the window exists
// Exit status 0 on success, 1 when the window is missing or a wait times out
// (or hold cannot make its window), 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

HWND Find(const wchar_t* class_name) { return FindWindowW(class_name, nullptr); }

void PrintRect(const char* key, const RECT& rect) {
  std::printf("%s=%ld,%ld,%ld,%ld\n", key, rect.left, rect.top, rect.right - rect.left,
              rect.bottom - rect.top);
}

int Info(HWND window) {
  wchar_t title[256] = {};
  GetWindowTextW(window, title, 256);
  char title_utf8[1024] = {};
  WideCharToMultiByte(CP_UTF8, 0, title, -1, title_utf8, sizeof(title_utf8), nullptr, nullptr);
  RECT outer{};
  GetWindowRect(window, &outer);
  RECT client{};
  GetClientRect(window, &client);
  std::printf("hwnd=0x%llx\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
  std::printf("title=%s\n", title_utf8);
  std::printf("visible=%d\n", IsWindowVisible(window) ? 1 : 0);
  std::printf("style=0x%lx\n", static_cast<unsigned long>(GetWindowLongW(window, GWL_STYLE)));
  PrintRect("window", outer);
  PrintRect("client", client);
  int children = 0;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    ++children;
  }
  std::printf("children=%d\n", children);
  HWND child = GetWindow(window, GW_CHILD);
  if (child != nullptr) {
    RECT child_rect{};
    GetWindowRect(child, &child_rect);
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&child_rect), 2);
    PrintRect("child", child_rect);
    std::printf("child_parent_is_window=%d\n", GetParent(child) == window ? 1 : 0);
    std::printf("child_visible_style=%d\n",
                (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE) != 0 ? 1 : 0);
  }
  return 0;
}

bool Wait(const wchar_t* class_name, DWORD timeout_ms, bool want_visible, bool want_gone) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    HWND window = Find(class_name);
    bool done = want_gone ? window == nullptr
                          : window != nullptr && (!want_visible || IsWindowVisible(window));
    if (done) {
      return true;
    }
    if (GetTickCount64() >= deadline) {
      return false;
    }
    Sleep(50);
  }
}

unsigned long long Number(const wchar_t* text) { return std::wcstoull(text, nullptr, 0); }

DWORD WINAPI QuitWhenInputEnds(void* main_thread) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(input, buffer, sizeof(buffer), &got, nullptr) && got != 0) {
  }
  PostThreadMessageW(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(main_thread)), WM_QUIT, 0, 0);
  return 0;
}

// Wine closes a desktop one second after the last thread other than its
// explorer.exe leaves it, and a wineserver started without persistence shuts
// down when the last process of the prefix ends. A process that starts in that
// moment can land on the old desktop or server while the next ones land on new
// ones, where the windows of the first cannot be found. As long as this
// process runs, neither happens. The window lets another process check that
// it shares the desktop; the second thread keeps that desktop in use even
// while Wine miscounts the exit of one of explorer's threads.
int Hold(const wchar_t* class_name) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW holder_class{};
  holder_class.lpfnWndProc = DefWindowProcW;
  holder_class.hInstance = instance;
  holder_class.lpszClassName = class_name;
  if (RegisterClassW(&holder_class) == 0) {
    return 1;
  }
  // Never shown; it pumps messages below, so broadcasts sent to every
  // top-level window do not wait for it.
  HWND window = CreateWindowExW(0, class_name, L"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) {
    return 1;
  }
  void* main_thread = reinterpret_cast<void*>(static_cast<UINT_PTR>(GetCurrentThreadId()));
  HANDLE reader = CreateThread(nullptr, 0, QuitWhenInputEnds, main_thread, 0, nullptr);
  if (reader == nullptr) {
    return 1;
  }
  std::printf("holder=0x%llx\n", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
  std::fflush(stdout);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  DestroyWindow(window);
  CloseHandle(reader);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: winctl wait|gone|info|post|hold CLASS ...\n");
    return 2;
  }
  std::wstring command = argv[1];
  const wchar_t* class_name = argv[2];
  int status = 2;
  if (command == L"wait" || command == L"gone") {
    if (argc < 4) {
      return 2;
    }
    bool visible = argc > 4 && std::wstring(argv[4]) == L"visible";
    if (!Wait(class_name, static_cast<DWORD>(Number(argv[3])), visible, command == L"gone")) {
      std::printf("timeout=1\n");
      status = 1;
    } else {
      HWND window = Find(class_name);
      // A window found by the wait can be gone again by now.
      status = command == L"gone" ? 0 : window == nullptr ? 1 : Info(window);
    }
  } else if (command == L"hold") {
    status = Hold(class_name);
  } else if (command == L"info") {
    HWND window = Find(class_name);
    status = window == nullptr ? 1 : Info(window);
  } else if (command == L"post") {
    HWND window = Find(class_name);
    if (argc < 4) {
      return 2;
    }
    WPARAM wparam = argc > 4 ? static_cast<WPARAM>(Number(argv[4])) : 0;
    LPARAM lparam = argc > 5 ? static_cast<LPARAM>(Number(argv[5])) : 0;
    status = window != nullptr &&
                     PostMessageW(window, static_cast<UINT>(Number(argv[3])), wparam, lparam)
                 ? 0
                 : 1;
  }
  std::fflush(stdout);
  return status;
}
