// The runner's windows, utilities and Flutter client classes, in-process,
// against the stand-in engine and plugins. Every test gets a fresh trace file;
// calls that reach DefWindowProcW from the runner are recorded into the same
// trace (as "test.def_window_proc"), so that the order of Flutter's hook, the
// engine calls and default handling can be read off one file.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "embedding/flutter/engine_project.h"
#include "embedding/flutter/flutter_engine.h"
#include "embedding/flutter/flutter_view_controller.h"
#include "runner/flutter_window.h"
#include "runner/utils.h"
#include "runner/win32_window.h"
#include "standins/trace/standin_trace.h"

namespace {

constexpr wchar_t WINDOW_CLASS_NAME[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

const std::vector<std::string> PLUGIN_NAMES = {
    "AppLinksPluginCApi",
    "ConnectivityPlusWindowsPlugin",
    "DynamicColorPluginCApi",
    "FileSelectorWindows",
    "FlutterInappwebviewWindowsPluginCApi",
    "FlutterJsPlugin",
    "HotkeyManagerWindowsPluginCApi",
    "ProxyPluginCApi",
    "ScreenRetrieverWindowsPluginCApi",
    "SentryFlutterPlugin",
    "Sqlite3FlutterLibsPlugin",
    "TrayManagerPlugin",
    "UrlLauncherWindows",
    "WindowExtPluginCApi",
    "WindowManagerPlugin",
};

// One trace line: the event and its fields.
struct TraceLine {
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string Field(const std::string& key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return "<missing>";
  }
};

// A fresh trace file named by ORVANI_STANDIN_TRACE for the test's lifetime.
class TraceFile {
 public:
  TraceFile() {
    wchar_t directory[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    wchar_t name[MAX_PATH];
    GetTempFileNameW(directory, L"otr", 0, name);
    path_ = name;
    SetEnvironmentVariableW(L"ORVANI_STANDIN_TRACE", path_.c_str());
  }
  ~TraceFile() {
    SetEnvironmentVariableW(L"ORVANI_STANDIN_TRACE", nullptr);
    DeleteFileW(path_.c_str());
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  std::vector<TraceLine> Lines() const {
    std::ifstream in{std::filesystem::path(path_)};
    std::vector<TraceLine> lines;
    std::string text;
    while (std::getline(in, text)) {
      TraceLine line;
      size_t start = 0;
      size_t space = text.find(' ');
      line.event = text.substr(0, space);
      while (space != std::string::npos) {
        start = space + 1;
        space = text.find(' ', start);
        std::string field = text.substr(start, space == std::string::npos ? space : space - start);
        size_t equals = field.find('=');
        line.fields.emplace_back(field.substr(0, equals),
                                 equals == std::string::npos ? "" : field.substr(equals + 1));
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }

  // Events from line |from| on, reduced to "event" or "event:field" strings
  // for the events a test looks at.
  std::vector<std::string> Events(size_t from = 0) const {
    std::vector<std::string> out;
    std::vector<TraceLine> lines = Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      const TraceLine& line = lines[i];
      if (line.event == "engine.top_level_message") {
        out.push_back("hook:" + line.Field("message") + ":claimed=" + line.Field("claimed"));
      } else if (line.event == "test.def_window_proc") {
        out.push_back("default:" + line.Field("message"));
      } else if (line.event == "engine.registrar") {
        out.push_back("registrar:" + line.Field("name"));
      } else {
        out.push_back(line.event);
      }
    }
    return out;
  }

 private:
  std::wstring path_;
};

// Sets an environment variable for the test's lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const wchar_t* name_;
};

// The slot of the executable's import table through which the runner calls
// |function| of |library|. The runner is linked into this executable, so its
// calls to DefWindowProcW go through this slot and can be observed.
void** ImportSlot(const char* library, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (_stricmp(reinterpret_cast<char*>(base + entry->Name), library) != 0) continue;
    DWORD names_rva = entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + names_rva);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

using DefWindowProcFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
DefWindowProcFn real_def_window_proc = nullptr;

LRESULT WINAPI RecordingDefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  standin::Trace("test.def_window_proc",
                 {{"window", standin::Address(window)}, {"message", standin::HexNumber(message)}});
  return real_def_window_proc(window, message, wparam, lparam);
}

// Routes the runner's DefWindowProcW calls through RecordingDefWindowProc.
class DefWindowProcRecorder {
 public:
  DefWindowProcRecorder() : slot_(ImportSlot("user32.dll", "DefWindowProcW")) {
    if (slot_ != nullptr) {
      real_def_window_proc = reinterpret_cast<DefWindowProcFn>(*slot_);
      Write(reinterpret_cast<void*>(&RecordingDefWindowProc));
    }
  }
  ~DefWindowProcRecorder() {
    if (slot_ != nullptr) Write(reinterpret_cast<void*>(real_def_window_proc));
  }
  DefWindowProcRecorder(const DefWindowProcRecorder&) = delete;
  DefWindowProcRecorder& operator=(const DefWindowProcRecorder&) = delete;

  bool active() const { return slot_ != nullptr; }

 private:
  void Write(void* value) {
    DWORD old_protection = 0;
    VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &old_protection);
    *slot_ = value;
    VirtualProtect(slot_, sizeof(void*), old_protection, &old_protection);
  }
  void** slot_;
};

BOOL CALLBACK CollectRunnerWindow(HWND window, LPARAM found) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (std::wcscmp(name, WINDOW_CLASS_NAME) == 0) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  }
  return TRUE;
}

// The runner's top-level windows on this thread, hidden ones included.
std::vector<HWND> RunnerWindows() {
  std::vector<HWND> found;
  EnumThreadWindows(GetCurrentThreadId(), CollectRunnerWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

bool ClassRegistered() {
  WNDCLASSW info{};
  return GetClassInfoW(GetModuleHandleW(nullptr), WINDOW_CLASS_NAME, &info) != FALSE;
}

void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

bool QuitPosted(int* exit_code) {
  MSG message;
  if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    *exit_code = static_cast<int>(message.wParam);
    return true;
  }
  return false;
}

RECT WindowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

RECT ChildRectInParent(HWND child) {
  RECT rect = WindowRect(child);
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Describe(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

size_t Count(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// Index of the first |event| at or after |from|; events.size() if none.
size_t Find(const std::vector<std::string>& events, const std::string& event, size_t from = 0) {
  auto it = std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), event);
  return static_cast<size_t>(it - events.begin());
}

flutter::EngineProject TestProject() { return flutter::EngineProject(L"data"); }

// --- ToUtf8 -----------------------------------------------------------------

TEST(ToUtf8, ConvertsValidTextAndGivesEmptyForInvalid) {
  struct Row {
    const wchar_t* input;
    std::string expected;
  };
  const Row rows[] = {
      {nullptr, ""},
      {L"", ""},
      {L"plain", "plain"},
      {L"with blanks and \"quotes\"", "with blanks and \"quotes\""},
      {L"gr\u00fc\u00dfe", "gr\xc3\xbc\xc3\x9f" "e"},
      {L"\u2603 \u65e5\u672c", "\xe2\x98\x83 \xe6\x97\xa5\xe6\x9c\xac"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},           // a surrogate pair
      {L"a\xD800" L"b", ""},                          // unpaired high surrogate
      {L"\xDC00", ""},                                // unpaired low surrogate
      {L"ok\xD83D", ""},                              // high surrogate at the end
      {L"\xDE00\xD83D", ""},                          // pair in the wrong order
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ToUtf8(row.input), row.expected)
        << "input of " << (row.input ? std::wcslen(row.input) : 0) << " units";
  }
}

// --- Flutter client classes ---------------------------------------------------

TEST(FlutterEngineClient, RegistrarOnlyFromARunningEngine) {
  TraceFile trace;
  flutter::FlutterEngine engine(TestProject());

  testing::internal::CaptureStderr();
  FlutterDesktopPluginRegistrarRef before = engine.GetRegistrarForPlugin("FlutterJsPlugin");
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, nullptr);
  EXPECT_EQ(message,
            "Cannot get plugin registrar on an engine that isn't running; call Run first.\n");
  EXPECT_EQ(Count(trace.Events(), "registrar:FlutterJsPlugin"), 0u);

  ASSERT_TRUE(engine.Run());
  FlutterDesktopPluginRegistrarRef first = engine.GetRegistrarForPlugin("FlutterJsPlugin");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(engine.GetRegistrarForPlugin("FlutterJsPlugin"), first);
  EXPECT_NE(engine.GetRegistrarForPlugin("ProxyPluginCApi"), first);
}

TEST(FlutterViewControllerClient, FailedViewLeavesNeitherEngineNorViewAndFreesTheEngine) {
  TraceFile trace;
  ScopedEnvironment fail(L"ORVANI_STANDIN_FAIL_VIEW", L"1");

  testing::internal::CaptureStderr();
  flutter::FlutterViewController controller(640, 480, TestProject());
  std::string message = testing::internal::GetCapturedStderr();

  EXPECT_EQ(controller.engine(), nullptr);
  EXPECT_EQ(controller.view(), nullptr);
  EXPECT_EQ(message, "Failed to create view controller.\n");
  std::vector<std::string> events = trace.Events();
  EXPECT_LT(Find(events, "view_controller.create_failed"), Find(events, "engine.destroy"));
  EXPECT_LT(Find(events, "engine.destroy"), events.size());
  // Harmless on the half-built controller.
  controller.ForceRedraw();
  EXPECT_FALSE(controller.HandleTopLevelWindowProc(nullptr, WM_NULL, 0, 0).has_value());
}

// --- Windows ------------------------------------------------------------------

class RunnerWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recorder_.active()) << "DefWindowProcW is not imported through the import table";
    ASSERT_TRUE(RunnerWindows().empty());
  }
  void TearDown() override {
    PumpMessages();
    int ignored = 0;
    QuitPosted(&ignored);
  }

  TraceFile trace_;
  DefWindowProcRecorder recorder_;
};

TEST_F(RunnerWindowTest, MessagesBeforeTheControllerExistsGoToTheBaseHandler) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  std::vector<std::string> events = trace_.Events();
  size_t created = Find(events, "view_controller.create");
  ASSERT_LT(created, events.size());
  EXPECT_LT(Find(events, "default:0x81"), created);  // WM_NCCREATE
  EXPECT_LT(Find(events, "default:0x1"), created);   // WM_CREATE
  for (size_t i = 0; i < created; ++i) {
    EXPECT_NE(events[i].rfind("hook:", 0), 0u) << "offered to Flutter before it existed: " << events[i];
  }
}

TEST_F(RunnerWindowTest, FontChangeReloadsFontsThenReachesDefaultHandling) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  size_t mark = trace_.Lines().size();

  SendMessageW(windows[0], WM_FONTCHANGE, 0, 0);

  std::vector<std::string> expected = {"hook:0x1d:claimed=0", "engine.reload_system_fonts",
                                       "default:0x1d"};
  EXPECT_EQ(trace_.Events(mark), expected);
}

TEST_F(RunnerWindowTest, ClaimedMessagesNeverReachTheBaseHandler) {
  ScopedEnvironment claim(L"ORVANI_STANDIN_CLAIM", L"0x1d=0,0x5=7,0x10=0,0x2e0=11");
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  HWND top = windows[0];
  HWND view = GetWindow(top, GW_CHILD);
  ASSERT_NE(view, nullptr);
  RECT view_before = ChildRectInParent(view);
  RECT top_before = WindowRect(top);
  size_t mark = trace_.Lines().size();

  // WM_FONTCHANGE: neither a font reload nor default handling.
  EXPECT_EQ(SendMessageW(top, WM_FONTCHANGE, 0, 0), 0);
  // WM_SIZE: the answer is Flutter's and the view is not refitted.
  EXPECT_EQ(SendMessageW(top, WM_SIZE, SIZE_RESTORED, MAKELPARAM(100, 100)), 7);
  SetWindowPos(top, nullptr, 0, 0, 600, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(SameRect(ChildRectInParent(view), view_before))
      << Describe(ChildRectInParent(view));
  // WM_DPICHANGED: the window does not take the suggested rectangle.
  RECT after_resize = WindowRect(top);
  RECT suggested{50, 60, 350, 260};
  EXPECT_EQ(SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(144, 144),
                         reinterpret_cast<LPARAM>(&suggested)),
            11);
  EXPECT_TRUE(SameRect(WindowRect(top), after_resize));
  EXPECT_FALSE(SameRect(after_resize, top_before));
  // WM_CLOSE: default handling would have destroyed the window.
  EXPECT_EQ(SendMessageW(top, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(top));

  std::vector<std::string> events = trace_.Events(mark);
  for (const char* message : {"0x1d", "0x5", "0x2e0", "0x10"}) {
    EXPECT_EQ(Count(events, std::string("default:") + message), 0u) << message;
  }
  EXPECT_EQ(Count(events, "hook:0x1d:claimed=1"), 1u);
  EXPECT_EQ(Count(events, "hook:0x10:claimed=1"), 1u);
  EXPECT_EQ(Count(events, "engine.reload_system_fonts"), 0u);
}

TEST_F(RunnerWindowTest, FontChangeWithoutAWorkingControllerOnlyReachesTheBaseHandler) {
  ScopedEnvironment fail(L"ORVANI_STANDIN_FAIL_VIEW", L"1");
  FlutterWindow window(TestProject());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  testing::internal::GetCapturedStderr();
  // The hidden window stays until the object goes.
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(IsWindowVisible(windows[0]));
  size_t mark = trace_.Lines().size();

  SendMessageW(windows[0], WM_FONTCHANGE, 0, 0);

  std::vector<std::string> expected = {"default:0x1d"};
  EXPECT_EQ(trace_.Events(mark), expected);
}

TEST_F(RunnerWindowTest, SecondOpenDestroysTheFirstWindowAndRegistersPluginsAgain) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  std::vector<HWND> first = RunnerWindows();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(window.OpenWindow(L"Orvani", {20, 20}, {500, 400}));
  std::vector<HWND> second = RunnerWindows();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(IsWindow(first[0]));
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(ClassRegistered());

  std::vector<std::string> events = trace_.Events();
  std::vector<std::string> registrars;
  for (const std::string& event : events) {
    if (event.rfind("registrar:", 0) == 0) registrars.push_back(event.substr(10));
  }
  std::vector<std::string> twice = PLUGIN_NAMES;
  twice.insert(twice.end(), PLUGIN_NAMES.begin(), PLUGIN_NAMES.end());
  EXPECT_EQ(registrars, twice);
  EXPECT_EQ(Count(events, "plugin.register"), 28u);
  // The first controller goes before the second is made.
  size_t first_create = Find(events, "view_controller.create");
  size_t destroy = Find(events, "view_controller.destroy");
  size_t second_create = Find(events, "view_controller.create", first_create + 1);
  EXPECT_LT(first_create, destroy);
  EXPECT_LT(destroy, second_create);
  EXPECT_LT(second_create, events.size());
}

TEST_F(RunnerWindowTest, ClassLivesUntilTheLastWindowObjectGoes) {
  auto first = std::make_unique<Win32Window>();
  auto second = std::make_unique<Win32Window>();
  ASSERT_TRUE(first->OpenWindow(L"one", {10, 10}, {200, 150}));
  ASSERT_TRUE(second->OpenWindow(L"two", {30, 30}, {200, 150}));
  ASSERT_EQ(RunnerWindows().size(), 2u);

  first.reset();
  EXPECT_EQ(RunnerWindows().size(), 1u);
  EXPECT_TRUE(ClassRegistered());

  second.reset();
  EXPECT_TRUE(RunnerWindows().empty());
  EXPECT_FALSE(ClassRegistered());

  // Registered again for the next window.
  Win32Window third;
  EXPECT_TRUE(third.OpenWindow(L"three", {10, 10}, {200, 150}));
  EXPECT_TRUE(ClassRegistered());
}

TEST_F(RunnerWindowTest, DpiChangeTakesExactlyTheSuggestedRectangleAndRefitsTheContent) {
  Win32Window window;
  ASSERT_TRUE(window.OpenWindow(L"dpi", {10, 10}, {300, 200}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  HWND top = windows[0];
  // WM_SIZE before any content only reads the client area.
  EXPECT_EQ(SendMessageW(top, WM_SIZE, SIZE_RESTORED, 0), 0);

  HWND child = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, top,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(child, nullptr);
  window.AttachContent(child);
  RECT client = window.ClientArea();
  EXPECT_TRUE(SameRect(ChildRectInParent(child), client));

  RECT suggested{123, 77, 123 + 777, 77 + 555};
  EXPECT_EQ(SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(144, 144),
                         reinterpret_cast<LPARAM>(&suggested)),
            0);
  EXPECT_TRUE(SameRect(WindowRect(top), suggested)) << Describe(WindowRect(top));
  EXPECT_TRUE(SameRect(ChildRectInParent(child), window.ClientArea()))
      << Describe(ChildRectInParent(child));
  EXPECT_FALSE(IsWindowVisible(top));
}

TEST_F(RunnerWindowTest, DestructionReleasesTheControllerAndQuitsOnlyWhenAsked) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit when closed" : "keep the loop");
    size_t mark = trace_.Lines().size();
    FlutterWindow window(TestProject());
    ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
    window.SetQuitWhenClosed(quit);
    std::vector<HWND> windows = RunnerWindows();
    ASSERT_EQ(windows.size(), 1u);

    DestroyWindow(windows[0]);

    std::vector<std::string> events = trace_.Events(mark);
    EXPECT_EQ(Count(events, "view_controller.destroy"), 1u);
    EXPECT_EQ(Count(events, "engine.shutdown"), 1u);
    int exit_code = -1;
    EXPECT_EQ(QuitPosted(&exit_code), quit);
    if (quit) {
      EXPECT_EQ(exit_code, 0);
    }
  }
}

TEST_F(RunnerWindowTest, FirstFrameFollowsTheForcedRedrawAndTheWindowStaysHidden) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  PumpMessages();
  std::vector<std::string> events = trace_.Events();
  size_t callback_set = Find(events, "engine.set_next_frame_callback");
  size_t redraw = Find(events, "view_controller.force_redraw");
  size_t frame = Find(events, "view.frame");
  size_t callback = Find(events, "engine.next_frame_callback");
  EXPECT_LT(Find(events, "plugin.register"), callback_set);
  EXPECT_LT(callback_set, redraw);
  EXPECT_LT(redraw, frame);
  EXPECT_LT(frame, callback);
  EXPECT_LT(callback, events.size());
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(IsWindowVisible(windows[0]));
}

}  // namespace
