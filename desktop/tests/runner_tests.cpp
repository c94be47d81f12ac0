// The runner's windows, utilities and Flutter client classes, in-process,
// against the stand-in engine and plugins. Every test gets a fresh trace file;
// the runner's calls of DefWindowProcW, MonitorFromPoint, RegGetValueW and
// EnableNonClientDpiScaling are recorded into the same trace (as "test.*"
// events), so that the order of Flutter's hook, the engine calls, default
// handling and the system calls can be read off one file. The program's
// resources are linked in, so icon 101 is this executable's as it is
// Orvani.exe's.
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

using orvani::FlutterWindow;
using orvani::ToUtf8;
using orvani::Win32Window;
using orvani::WindowOrigin;

// Must equal the class name the runner registers. CollectRunnerWindow and ClassRegistered both
// look windows up by this text, so with a different name RunnerWindows would find nothing and the
// window tests would fail at their first size check.
constexpr wchar_t WINDOW_CLASS_NAME[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

// The plugins in registration order, and how many of them have a library,
// from the table the registrant itself includes.
const std::vector<std::string> PLUGIN_NAMES = {
#define ORVANI_PLUGIN(name, library, register_export) name,
#define ORVANI_PLUGIN_WITHOUT_LIBRARY(name) name,
#include "runner/plugin_table.inc"
#undef ORVANI_PLUGIN
#undef ORVANI_PLUGIN_WITHOUT_LIBRARY
};
// The table is expanded a second time into one constant expression: a row with a library adds +1
// and a row without one adds nothing, so two rows of the first kind and one of the second give 0
// +1 +1 = 2. The names are undefined afterwards because each expansion needs its own definitions.
constexpr size_t PLUGIN_LIBRARY_COUNT = 0
#define ORVANI_PLUGIN(name, library, register_export) +1
#define ORVANI_PLUGIN_WITHOUT_LIBRARY(name)
#include "runner/plugin_table.inc"
#undef ORVANI_PLUGIN
#undef ORVANI_PLUGIN_WITHOUT_LIBRARY
    ;

// One trace line: the event and its fields.
struct TraceLine {
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;

  // Returns the value of the first field with this key. The marker for an absent key differs from
  // "", which a field that is present may hold, and it shows up in the failure text of a
  // comparison.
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
    // The zero argument makes the system pick an unused name and create the file, so Lines() on a
    // fresh trace reads an empty file and gives an empty list.
    GetTempFileNameW(directory, L"otr", 0, name);
    path = name;
    SetEnvironmentVariableW(L"ORVANI_STANDIN_TRACE", path.c_str());
  }
  ~TraceFile() {
    // The variable goes before the file does: an event traced after the deletion would otherwise
    // create the file again and leave it behind.
    SetEnvironmentVariableW(L"ORVANI_STANDIN_TRACE", nullptr);
    DeleteFileW(path.c_str());
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Reads the whole file again on each call. Since events are only appended, an index into the
  // result stays valid later, which is why tests keep Lines().size() as a mark and afterwards look
  // at what follows it. Splitting at blanks works because field values are escaped and hold none.
  std::vector<TraceLine> Lines() const {
    std::ifstream in{std::filesystem::path(path)};
    std::vector<TraceLine> lines;
    std::string text;
    while (std::getline(in, text)) {
      TraceLine line;
      size_t start = 0;
      size_t space = text.find(' ');
      // For an event without fields, find gives npos, so the substring is the whole line and the
      // loop below is skipped.
      line.event = text.substr(0, space);
      while (space != std::string::npos) {
        start = space + 1;
        space = text.find(' ', start);
        // In "ev a=1 b=2" the first blank is at 2, so start is 3, the next blank is at 6 and the
        // field is the 3 characters "a=1". The last field has no blank after it; npos as the
        // length then takes the rest, "b=2".
        std::string field = text.substr(start, space == std::string::npos ? space : space - start);
        size_t equals = field.find('=');
        // Splits at the first '=', so a value may itself contain one. A field without '=' becomes
        // a key with an empty value.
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
    // Each trace line yields exactly one string, so entry i of the result is line from + i of the
    // file. A start at or past the end gives an empty list.
    for (size_t i = from; i < lines.size(); ++i) {
      const TraceLine& line = lines[i];
      // A hook line with message=0x1d and claimed=0 becomes "hook:0x1d:claimed=0", so a test can
      // check in one string both that Flutter was offered the message and whether it took it.
      if (line.event == "engine.top_level_message") {
        out.push_back("hook:" + line.Field("message") + ":claimed=" + line.Field("claimed"));
      } else if (line.event == "test.def_window_proc") {
        out.push_back("default:" + line.Field("message"));
      } else if (line.event == "engine.registrar") {
        out.push_back("registrar:" + line.Field("name"));
      } else if (line.event == "test.reg_get_value") {
        out.push_back("reg_get_value:" + line.Field("value"));
      } else {
        out.push_back(line.event);
      }
    }
    return out;
  }

 private:
  std::wstring path;
};

// Sets an environment variable for the test's lifetime.
class ScopedEnvironment {
 public:
  // Keeps the pointer to the variable's name, not a copy, so the name must outlive the object;
  // string literals do. The value is needed only during this call.
  ScopedEnvironment(const wchar_t* variable, const wchar_t* value) : name(variable) {
    SetEnvironmentVariableW(variable, value);
  }
  // Removes the variable instead of putting an earlier value back, so objects for the same
  // variable should not be nested.
  ~ScopedEnvironment() { SetEnvironmentVariableW(name, nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const wchar_t* name;
};

// The slot of the executable's import table through which the runner calls
// |function| of |library|. The runner is linked into this executable, so its
// calls to DefWindowProcW go through this slot and can be observed.
void** ImportSlot(const char* library, const char* function) {
  // The handle of the executable is the address it is loaded at. The positions read from its
  // headers below are offsets relative to that address, so base is added to each of them.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // One descriptor per imported library, ended by an entry filled with zeros, which the test of
  // Name detects.
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    // Library names are compared without regard to case, since their spelling in the import table
    // depends on the import library. The search goes on to later descriptors when the function is
    // not found in this one.
    if (_stricmp(reinterpret_cast<char*>(base + entry->Name), library) != 0) continue;
    // Two parallel arrays describe a library's imports. The loader overwrites the one at
    // FirstThunk with function addresses, while the one at OriginalFirstThunk still leads to the
    // names. Walking both in step turns the position of a name into the slot that holds its
    // address.
    DWORD names_rva = entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + names_rva);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal carries a number where the others have the offset of a name, so
      // following it as an offset would read unrelated memory.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  // The executable does not import the function by name from that library. ImportHook then stays
  // inactive and changes nothing.
  return nullptr;
}

// Points the import slot of |function| at |replacement| for the object's
// lifetime; |*real| receives the original so that the replacement forwards
// to it. Single-threaded: the tests and the runner share the window thread.
template <typename Fn>
class ImportHook {
 public:
  ImportHook(const char* library, const char* function, Fn replacement, Fn* original)
      : slot(ImportSlot(library, function)), real(original) {
    // Without a slot nothing is saved or written, and the destructor does nothing either; the
    // caller has to ask active() to learn of it.
    if (slot != nullptr) {
      *real = reinterpret_cast<Fn>(*slot);
      // The original address is stored before the slot changes, because the replacement forwards
      // through *real and must find it there from its first call on.
      Write(reinterpret_cast<void*>(replacement));
    }
  }
  ~ImportHook() {
    // Restores what *real holds at this moment, so nobody may change that variable while the hook
    // exists.
    if (slot != nullptr) Write(reinterpret_cast<void*>(*real));
  }
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;

  bool active() const { return slot != nullptr; }

 private:
  // The page holding the import table may be read-only, so it is made writable for the one store
  // and then given its former protection again.
  void Write(void* value) {
    DWORD old_protection = 0;
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old_protection);
    *slot = value;
    // VirtualProtect fails when its last argument is null, so the variable also serves as the
    // place for the protection being replaced, whose value is not used afterwards.
    VirtualProtect(slot, sizeof(void*), old_protection, &old_protection);
  }
  // Null when the import was not found; constructor and destructor both test it before writing.
  void** slot;
  Fn* real;
};

using DefWindowProcFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
using MonitorFromPointFn = HMONITOR(WINAPI*)(POINT, DWORD);
using GetProcAddressFn = FARPROC(WINAPI*)(HMODULE, LPCSTR);
using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
using RegGetValueFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);

// The recorders have the plain signatures Windows prescribes and so cannot carry an object with
// them. They reach the original functions through these globals, which are valid once the matching
// hook has been installed.
DefWindowProcFn real_def_window_proc = nullptr;
MonitorFromPointFn real_monitor_from_point = nullptr;
GetProcAddressFn real_get_proc_address = nullptr;
// Has no import hook of its own: RecordingGetProcAddress fills it when the runner looks the
// function up.
EnableNonClientDpiScalingFn real_enable_non_client_dpi_scaling = nullptr;
RegGetValueFn real_reg_get_value = nullptr;

LRESULT WINAPI RecordingDefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The line is written before the call is forwarded. Default handling may send further messages,
  // as WM_CLOSE leads to the destruction of the window, and their lines then follow the one that
  // caused them.
  standin::Trace("test.def_window_proc",
                 {{"window", standin::Address(window)}, {"message", standin::HexNumber(message)}});
  return real_def_window_proc(window, message, wparam, lparam);
}

HMONITOR WINAPI RecordingMonitorFromPoint(POINT point, DWORD flags) {
  // Here the system is asked first, since the line includes the monitor it answered with.
  HMONITOR monitor = real_monitor_from_point(point, flags);
  standin::Trace("test.monitor_from_point", {{"x", standin::Number(point.x)},
                                             {"y", standin::Number(point.y)},
                                             {"flags", standin::Number(flags)},
                                             {"monitor", standin::Address(monitor)}});
  return monitor;
}

BOOL WINAPI RecordingEnableNonClientDpiScaling(HWND window) {
  standin::Trace("test.enable_non_client_dpi_scaling", {{"window", standin::Address(window)}});
  return real_enable_non_client_dpi_scaling(window);
}

// Hands out RecordingEnableNonClientDpiScaling in place of the system's
// function, when the system has one; every other lookup goes through.
FARPROC WINAPI RecordingGetProcAddress(HMODULE module, LPCSTR name) {
  // The real lookup comes first, so a system without the function still gives the runner null and
  // the runner's own handling of that case is kept.
  FARPROC found = real_get_proc_address(module, name);
  // GetProcAddress also accepts an ordinal in the low 16 bits of the pointer. The name 17, for
  // instance, shifted right by 16 gives 0, so it is not a string and must not reach strcmp; the
  // short-circuit below relies on this.
  bool by_name = (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
  if (!by_name || std::strcmp(name, "EnableNonClientDpiScaling") != 0 || found == nullptr) {
    return found;
  }
  // Saved before the recorder is handed out, because the recorder calls through this pointer.
  real_enable_non_client_dpi_scaling =
      reinterpret_cast<EnableNonClientDpiScalingFn>(reinterpret_cast<void (*)()>(found));
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&RecordingEnableNonClientDpiScaling));
}

LSTATUS WINAPI RecordingRegGetValue(HKEY key, LPCWSTR subkey, LPCWSTR value, DWORD flags,
                                    LPDWORD type, PVOID data, LPDWORD size) {
  // Traced before the read, so the attempt is counted even when the value does not exist. Tests
  // use this line to tell whether the title-bar theme was looked up.
  standin::Trace("test.reg_get_value", {{"value", standin::Escape(standin::Utf8(value))}});
  return real_reg_get_value(key, subkey, value, flags, type, data, size);
}

// Routes the runner's calls of DefWindowProcW, MonitorFromPoint, RegGetValueW
// and (through GetProcAddress) EnableNonClientDpiScaling through the
// recorders above, which write them into the trace as "test.*" events.
class SystemCallRecorder {
 public:
  // Covers the four slots that are patched. EnableNonClientDpiScaling is not among them because it
  // is reached through the GetProcAddress hook.
  bool active() const {
    return def_window_proc.active() && monitor_from_point.active() &&
           get_proc_address.active() && reg_get_value.active();
  }

 private:
  // Each hook patches this executable's import table alone. Calls that other modules make to the
  // same functions go through their own tables and leave no "test.*" line.
  ImportHook<DefWindowProcFn> def_window_proc{"user32.dll", "DefWindowProcW",
                                               &RecordingDefWindowProc, &real_def_window_proc};
  ImportHook<MonitorFromPointFn> monitor_from_point{
      "user32.dll", "MonitorFromPoint", &RecordingMonitorFromPoint, &real_monitor_from_point};
  ImportHook<GetProcAddressFn> get_proc_address{
      "kernel32.dll", "GetProcAddress", &RecordingGetProcAddress, &real_get_proc_address};
  ImportHook<RegGetValueFn> reg_get_value{"advapi32.dll", "RegGetValueW", &RecordingRegGetValue,
                                           &real_reg_get_value};
};

BOOL CALLBACK CollectRunnerWindow(HWND window, LPARAM found) {
  // Zeroed and long enough for the 27 characters of the class name plus the terminator. A longer
  // name of some other class is cut off, which cannot make it equal.
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (std::wcscmp(name, WINDOW_CLASS_NAME) == 0) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  }
  // TRUE keeps the enumeration going. FALSE would end it at the first window, and a second runner
  // window would be missed.
  return TRUE;
}

// The runner's top-level windows on this thread, hidden ones included.
std::vector<HWND> RunnerWindows() {
  std::vector<HWND> found;
  // Enumerates windows that are not children, so the content inside a runner window is not
  // counted. The address of the vector travels through the LPARAM and is used only until the call
  // returns.
  EnumThreadWindows(GetCurrentThreadId(), CollectRunnerWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

// Only the success of the query matters; info is there because the call needs somewhere to write.
// The module is this executable's, as the runner is linked into it.
bool ClassRegistered() {
  WNDCLASSW info{};
  return GetClassInfoW(GetModuleHandleW(nullptr), WINDOW_CLASS_NAME, &info) != FALSE;
}

// Handles what is queued and returns as soon as the queue is empty, without waiting for anything
// further.
void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // A quit request is dropped instead of ending the loop, so the messages behind it are still
    // dispatched.
    if (message.message == WM_QUIT) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

bool QuitPosted(int* exit_code) {
  MSG message;
  // The range WM_QUIT to WM_QUIT leaves all other messages in the queue. The request is removed,
  // so a second call gives false until another is posted; exit_code is written only when true is
  // returned.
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

// Gives the child's rectangle in its parent's client coordinates, so that it can be compared with
// ClientArea(). With the parent's client area starting at screen position (100, 130), a child at
// (110, 140) comes out at (10, 10).
RECT ChildRectInParent(HWND child) {
  RECT rect = WindowRect(child);
  // A RECT is laid out as two points, so both corners are converted in one call with a count of 2.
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

// Counts whole-string matches: "default:0x1" does not count "default:0x1d".
size_t Count(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// Index of the first |event| at or after |from|; events.size() if none.
size_t Find(const std::vector<std::string>& events, const std::string& event, size_t from = 0) {
  // The start must not lie past the end of the list. A missing event gives events.size(), which is
  // greater than the index of any event found, so "a before b" also holds when b never happened.
  // Tests therefore compare the last event of a chain with events.size() as well.
  auto it = std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), event);
  return static_cast<size_t>(it - events.begin());
}

flutter::EngineProject TestProject() { return flutter::EngineProject(L"data"); }

// The lines of |event| in |lines| from index |from| on.
std::vector<TraceLine> LinesOf(const std::vector<TraceLine>& lines, const std::string& event,
                               size_t from = 0) {
  std::vector<TraceLine> out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].event == event) out.push_back(lines[i]);
  }
  return out;
}

// A child window made the way the engine makes its view: under the
// message-only parent, so that AttachContent really moves it.
HWND MakeDetachedChild() {
  // Once attached, the child belongs to the top-level window and is destroyed along with it, so
  // the tests do not destroy it themselves.
  return CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, HWND_MESSAGE,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

// --- ToUtf8 -----------------------------------------------------------------

TEST(ToUtf8, ConvertsValidTextAndGivesEmptyForInvalid) {
  struct Row {
    const wchar_t* input;
    std::string expected;
  };
  // Some literals are split because a hex escape swallows every hex digit after it: "\xD800"
  // directly followed by b would be read as one longer number, and the same holds for the e after
  // "\x9f".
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
    // The failure text gives the length in UTF-16 units. The null row is tested for first because
    // wcslen must not be given null.
    EXPECT_EQ(ToUtf8(row.input), row.expected)
        << "input of " << (row.input ? std::wcslen(row.input) : 0) << " units";
  }
}

// --- Flutter client classes ---------------------------------------------------

TEST(FlutterEngineClient, RegistrarOnlyFromARunningEngine) {
  // Declared before the engine so that it is destroyed after it, and what the engine's destructor
  // causes is still written to the file.
  TraceFile trace;
  flutter::FlutterEngine engine(TestProject());

  testing::internal::CaptureStderr();
  FlutterDesktopPluginRegistrarRef before = engine.GetRegistrarForPlugin("FlutterJsPlugin");
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, nullptr);
  EXPECT_EQ(message,
            "Cannot get plugin registrar on an engine that isn't running; call Run first.\n");
  // The refusal happens in the client class: the request never got as far as the engine.
  EXPECT_EQ(Count(trace.Events(), "registrar:FlutterJsPlugin"), 0u);

  ASSERT_TRUE(engine.Run());
  // Started at the default entry function: the entry point passed is null.
  std::vector<TraceLine> runs;
  for (const TraceLine& line : trace.Lines()) {
    if (line.event == "engine.run") runs.push_back(line);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Field("entry_point"), "(null)");
  FlutterDesktopPluginRegistrarRef first = engine.GetRegistrarForPlugin("FlutterJsPlugin");
  EXPECT_NE(first, nullptr);
  // Registrars are kept per plugin name: asking again gives the same handle, another name gives a
  // different one.
  EXPECT_EQ(engine.GetRegistrarForPlugin("FlutterJsPlugin"), first);
  EXPECT_NE(engine.GetRegistrarForPlugin("ProxyPluginCApi"), first);
}

TEST(FlutterViewControllerClient, FailedViewLeavesNeitherEngineNorViewAndFreesTheEngine) {
  TraceFile trace;
  // Has to be set before the next declarations, because the controller creates its view in its
  // constructor.
  ScopedEnvironment fail(L"ORVANI_STANDIN_FAIL_VIEW", L"1");

  testing::internal::CaptureStderr();
  flutter::FlutterViewController controller(640, 480, TestProject());
  std::string message = testing::internal::GetCapturedStderr();

  EXPECT_EQ(controller.engine(), nullptr);
  EXPECT_EQ(controller.view(), nullptr);
  EXPECT_EQ(message, "Failed to create view controller.\n");
  std::vector<std::string> events = trace.Events();
  // If the failure had not been traced, its index would be events.size() and this comparison could
  // not hold. The next one rules out that the engine was never destroyed.
  EXPECT_LT(Find(events, "view_controller.create_failed"), Find(events, "engine.destroy"));
  EXPECT_LT(Find(events, "engine.destroy"), events.size());
  // Harmless on the half-built controller.
  controller.ForceRedraw();
  // An empty result means that Flutter did not claim the message, which leaves it to the caller's
  // own handling.
  EXPECT_FALSE(controller.HandleTopLevelWindowProc(nullptr, WM_NULL, 0, 0).has_value());
}

// --- Windows ------------------------------------------------------------------

class RunnerWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. Without all hooks the trace would
    // lack events, and checks that something did not happen would pass for the wrong reason.
    ASSERT_TRUE(recorder.active()) << "a recorded call is not imported through the import table";
    // The tests identify their window as the only one on the thread, so one left over from an
    // earlier test would upset their counts.
    ASSERT_TRUE(RunnerWindows().empty());
  }
  // Runs after the test's local windows have been destroyed. Queued messages and a quit request
  // belong to the thread, not to a window, and would otherwise be seen by the next test.
  void TearDown() override {
    PumpMessages();
    int ignored = 0;
    QuitPosted(&ignored);
  }

  // Declared before the recorder and so destroyed after it: the import slots are restored while
  // the trace file still exists.
  TraceFile trace;
  SystemCallRecorder recorder;
};

TEST_F(RunnerWindowTest, MessagesBeforeTheControllerExistsGoToTheBaseHandler) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  std::vector<std::string> events = trace.Events();
  // Windows sends both creation messages from within CreateWindowExW, whereas the controller is
  // made only after the native window exists. Their lines must therefore precede this one.
  size_t created = Find(events, "view_controller.create");
  ASSERT_LT(created, events.size());
  EXPECT_LT(Find(events, "default:0x81"), created);  // WM_NCCREATE
  EXPECT_LT(Find(events, "default:0x1"), created);   // WM_CREATE
  for (size_t i = 0; i < created; ++i) {
    // With a start position of 0, rfind can match only at the beginning, so 0 means that the event
    // starts with "hook:".
    EXPECT_NE(events[i].rfind("hook:", 0), 0u) << "offered to Flutter before it existed: " << events[i];
  }
}

TEST_F(RunnerWindowTest, FontChangeReloadsFontsThenReachesDefaultHandling) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  size_t mark = trace.Lines().size();

  SendMessageW(windows[0], WM_FONTCHANGE, 0, 0);

  // The whole list is compared, so the order counts and any additional recorded event fails the
  // test too.
  std::vector<std::string> expected = {"hook:0x1d:claimed=0", "engine.reload_system_fonts",
                                       "default:0x1d"};
  EXPECT_EQ(trace.Events(mark), expected);
}

TEST_F(RunnerWindowTest, ClaimedMessagesNeverReachTheBaseHandler) {
  // Each entry is a message and the answer Flutter gives for it. The answers 7 and 11 differ from
  // the 0 that the base handler returns for WM_SIZE and WM_DPICHANGED, so the result alone tells
  // who answered.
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
  size_t mark = trace.Lines().size();

  // WM_FONTCHANGE: neither a font reload nor default handling.
  EXPECT_EQ(SendMessageW(top, WM_FONTCHANGE, 0, 0), 0);
  // WM_SIZE: the answer is Flutter's and the view is not refitted.
  EXPECT_EQ(SendMessageW(top, WM_SIZE, SIZE_RESTORED, MAKELPARAM(100, 100)), 7);
  // A real change of size makes Windows send another WM_SIZE. Had the base handler seen it, the
  // view would have been fitted to the new client area.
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
  // Confirms that the resize took effect; otherwise the unchanged view above would prove nothing.
  EXPECT_FALSE(SameRect(after_resize, top_before));
  // WM_CLOSE: default handling would have destroyed the window.
  EXPECT_EQ(SendMessageW(top, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(top));

  std::vector<std::string> events = trace.Events(mark);
  for (const char* message : {"0x1d", "0x5", "0x2e0", "0x10"}) {
    EXPECT_EQ(Count(events, std::string("default:") + message), 0u) << message;
  }
  // The totals are checked for messages sent once. WM_SIZE is left out because both the direct
  // send and the resize produce it.
  EXPECT_EQ(Count(events, "hook:0x1d:claimed=1"), 1u);
  EXPECT_EQ(Count(events, "hook:0x10:claimed=1"), 1u);
  EXPECT_EQ(Count(events, "engine.reload_system_fonts"), 0u);
}

TEST_F(RunnerWindowTest, FontChangeWithoutAWorkingControllerOnlyReachesTheBaseHandler) {
  ScopedEnvironment fail(L"ORVANI_STANDIN_FAIL_VIEW", L"1");
  FlutterWindow window(TestProject());
  testing::internal::CaptureStderr();
  // The native window is created, but the view fails, so CreateContent and with it OpenWindow
  // report false.
  EXPECT_FALSE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  testing::internal::GetCapturedStderr();
  // The hidden window stays until the object goes.
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(IsWindowVisible(windows[0]));
  size_t mark = trace.Lines().size();

  SendMessageW(windows[0], WM_FONTCHANGE, 0, 0);

  // No "hook:" entry appears because there is no controller to offer the message to, and no font
  // reload because there is no engine.
  std::vector<std::string> expected = {"default:0x1d"};
  EXPECT_EQ(trace.Events(mark), expected);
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

  std::vector<std::string> events = trace.Events();
  std::vector<std::string> registrars;
  for (const std::string& event : events) {
    // The prefix "registrar:" is 10 characters long, so the rest is the plugin's name.
    if (event.rfind("registrar:", 0) == 0) registrars.push_back(event.substr(10));
  }
  // A registrar is requested for every row of the table, with or without a library, and in table
  // order. Opening twice must therefore give the full list twice, while the count below covers
  // only the rows that have a library.
  std::vector<std::string> twice = PLUGIN_NAMES;
  twice.insert(twice.end(), PLUGIN_NAMES.begin(), PLUGIN_NAMES.end());
  EXPECT_EQ(registrars, twice);
  EXPECT_EQ(Count(events, "plugin.register"), 2 * PLUGIN_LIBRARY_COUNT);
  // The first controller goes before the second is made.
  size_t first_create = Find(events, "view_controller.create");
  size_t destroy = Find(events, "view_controller.destroy");
  // Starts one past the first creation, since a search from the beginning would find that one
  // again.
  size_t second_create = Find(events, "view_controller.create", first_create + 1);
  EXPECT_LT(first_create, destroy);
  EXPECT_LT(destroy, second_create);
  EXPECT_LT(second_create, events.size());
}

TEST_F(RunnerWindowTest, ClassLivesUntilTheLastWindowObjectGoes) {
  // Held by pointer so that the test decides when each object goes. What keeps the class
  // registered is the number of objects, not which of them opened a window first.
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

  // Created directly under the window at 10 by 10, so the match with the client area below has to
  // come from AttachContent.
  HWND child = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, top,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(child, nullptr);
  window.AttachContent(child);
  RECT client = window.ClientArea();
  EXPECT_TRUE(SameRect(ChildRectInParent(child), client));

  // A RECT holds the right and bottom edges, not a size: 777 wide and 555 high from (123, 77)
  // gives the edges 900 and 632.
  RECT suggested{123, 77, 123 + 777, 77 + 555};
  // SendMessageW returns only after the window has handled the message, so passing the address of
  // a local rectangle is fine. Both halves of the WPARAM carry the new DPI, horizontal and
  // vertical.
  EXPECT_EQ(SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(144, 144),
                         reinterpret_cast<LPARAM>(&suggested)),
            0);
  EXPECT_TRUE(SameRect(WindowRect(top), suggested)) << Describe(WindowRect(top));
  EXPECT_TRUE(SameRect(ChildRectInParent(child), window.ClientArea()))
      << Describe(ChildRectInParent(child));
  // Moving and resizing the window must not make it visible as a side effect.
  EXPECT_FALSE(IsWindowVisible(top));
}

TEST_F(RunnerWindowTest, DestructionReleasesTheControllerAndQuitsOnlyWhenAsked) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit when closed" : "keep the loop");
    // Taken anew in each pass, so the second pass does not count the events of the first.
    size_t mark = trace.Lines().size();
    FlutterWindow window(TestProject());
    ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
    window.SetQuitWhenClosed(quit);
    std::vector<HWND> windows = RunnerWindows();
    ASSERT_EQ(windows.size(), 1u);

    // Destroys the native window while the C++ object lives on. WM_DESTROY is handled before the
    // call returns, so the events below come from the message and not from the object's
    // destructor.
    DestroyWindow(windows[0]);

    std::vector<std::string> events = trace.Events(mark);
    EXPECT_EQ(Count(events, "view_controller.destroy"), 1u);
    EXPECT_EQ(Count(events, "engine.shutdown"), 1u);
    int exit_code = -1;
    // The query also removes the request, so a quit from this pass cannot be mistaken for one from
    // another.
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
  std::vector<std::string> events = trace.Events();
  size_t callback_set = Find(events, "engine.set_next_frame_callback");
  size_t redraw = Find(events, "view_controller.force_redraw");
  size_t frame = Find(events, "view.frame");
  size_t callback = Find(events, "engine.next_frame_callback");
  // Every comparison links one event to the next, and the last one requires the callback to be
  // present. Together they prove that all five events occurred, in this order.
  EXPECT_LT(Find(events, "plugin.register"), callback_set);
  EXPECT_LT(callback_set, redraw);
  EXPECT_LT(redraw, frame);
  EXPECT_LT(frame, callback);
  EXPECT_LT(callback, events.size());
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(IsWindowVisible(windows[0]));
}

TEST_F(RunnerWindowTest, ClassCarriesTheProgramIconTheArrowCursorAndRedrawStyles) {
  Win32Window window;
  ASSERT_TRUE(window.OpenWindow(L"class", {10, 10}, {200, 150}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  // Icons loaded with LoadIconW are shared: the same resource gives the same
  // handle.
  HICON program_icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101));
  ASSERT_NE(program_icon, nullptr) << "the test program lacks the program's icon group 101";
  EXPECT_EQ(reinterpret_cast<HICON>(GetClassLongPtrW(windows[0], GCLP_HICON)), program_icon);
  EXPECT_EQ(reinterpret_cast<HCURSOR>(GetClassLongPtrW(windows[0], GCLP_HCURSOR)),
            LoadCursorW(nullptr, IDC_ARROW));
  // Compared for equality, so an additional class style fails the test as well as a missing one.
  EXPECT_EQ(GetClassLongPtrW(windows[0], GCL_STYLE), static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW));
}

TEST_F(RunnerWindowTest, MonitorComesFromTheUnscaledOriginWithTheNearestFallback) {
  // 144 dpi everywhere: a monitor looked up from scaled values would be asked
  // about (15, 15) for the origin (10, 10).
  ScopedEnvironment dpi(L"ORVANI_STANDIN_DPI", L"144");
  // The first origin lies on the screen; the others lie off every monitor.
  const WindowOrigin origins[] = {{10, 10}, {-30000, -30000}, {60000, 400}, {400, 60000}};
  for (const WindowOrigin& origin : origins) {
    SCOPED_TRACE(std::to_string(origin.x) + "," + std::to_string(origin.y));
    size_t mark = trace.Lines().size();
    Win32Window window;
    ASSERT_TRUE(window.OpenWindow(L"monitor", origin, {200, 150}));

    std::vector<TraceLine> lines = trace.Lines();
    // One lookup is expected per opened window; the mark hides those of earlier passes. Each pass
    // destroys its window at the end, so exactly one is found further down.
    std::vector<TraceLine> lookups = LinesOf(lines, "test.monitor_from_point", mark);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].Field("x"), std::to_string(origin.x));
    EXPECT_EQ(lookups[0].Field("y"), std::to_string(origin.y));
    EXPECT_EQ(lookups[0].Field("flags"), std::to_string(MONITOR_DEFAULTTONEAREST));
    EXPECT_NE(lookups[0].Field("monitor"), "0x0");
    std::vector<TraceLine> dpi_queries = LinesOf(lines, "engine.dpi", mark);
    ASSERT_EQ(dpi_queries.size(), 1u);
    // The scale must be that of the monitor just looked up, not of some other one.
    EXPECT_EQ(dpi_queries[0].Field("monitor"), lookups[0].Field("monitor"));
    // The window itself is placed in scaled units.
    std::vector<HWND> windows = RunnerWindows();
    ASSERT_EQ(windows.size(), 1u);
    RECT placed = WindowRect(windows[0]);
    // 144 / 96 is 3/2. Multiplying first keeps the integer arithmetic exact: 10 * 3 / 2 is 15 and
    // -30000 * 3 / 2 is -45000, whereas 3 / 2 on its own would be 1.
    EXPECT_EQ(placed.left, origin.x * 3 / 2);
    EXPECT_EQ(placed.top, origin.y * 3 / 2);
  }
}

TEST_F(RunnerWindowTest, NonClientScalingIsTurnedOnWhenTheWindowIsCreated) {
  Win32Window window;
  ASSERT_TRUE(window.OpenWindow(L"scaling", {10, 10}, {200, 150}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  std::vector<TraceLine> lines = trace.Lines();
  std::vector<TraceLine> calls = LinesOf(lines, "test.enable_non_client_dpi_scaling");
  ASSERT_EQ(calls.size(), 1u) << "EnableNonClientDpiScaling was not called once";
  EXPECT_EQ(calls[0].Field("window"), standin::Address(windows[0]));
  // On WM_NCCREATE, before its default handling.
  std::vector<std::string> events = trace.Events();
  size_t enabled = Find(events, "test.enable_non_client_dpi_scaling");
  // Holds only if scaling was turned on first. The next check makes sure that default handling of
  // the message happened at all, since a missing event would also satisfy this one.
  EXPECT_LT(enabled, Find(events, "default:0x81"));
  EXPECT_LT(Find(events, "default:0x81"), events.size());
}

TEST_F(RunnerWindowTest, AttachingFocusesTheContentAndActivationGivesTheFocusBack) {
  Win32Window window;
  ASSERT_TRUE(window.OpenWindow(L"focus", {10, 10}, {300, 200}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  HWND top = windows[0];
  HWND child = MakeDetachedChild();
  ASSERT_NE(child, nullptr);

  window.AttachContent(child);
  EXPECT_EQ(GetParent(child), top);
  EXPECT_EQ(GetFocus(), child);

  SetFocus(top);
  // The focus has to be away from the child here, or finding it there after WM_ACTIVATE would show
  // nothing.
  ASSERT_EQ(GetFocus(), top);
  size_t mark = trace.Lines().size();
  // Default handling would keep the focus on the top-level window.
  EXPECT_EQ(SendMessageW(top, WM_ACTIVATE, WA_ACTIVE, 0), 0);
  EXPECT_EQ(GetFocus(), child);
  EXPECT_EQ(Count(trace.Events(mark), "default:0x6"), 0u);
}

TEST_F(RunnerWindowTest, HandledMessagesReturnZeroWithoutDefaultHandling) {
  Win32Window window;
  ASSERT_TRUE(window.OpenWindow(L"messages", {10, 10}, {300, 200}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  HWND top = windows[0];
  HWND child = MakeDetachedChild();
  ASSERT_NE(child, nullptr);
  window.AttachContent(child);
  // The window's present rectangle, so that the WM_DPICHANGED row leaves the window where it is.
  RECT suggested = WindowRect(top);

  struct Row {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    bool reaches_default;
    // How often the message makes the window read the theme setting; a change of the colorization
    // colour does so once.
    size_t theme_reads;
  };
  const Row rows[] = {
      {WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 200), false, 0},
      {WM_ACTIVATE, WA_ACTIVE, 0, false, 0},
      {WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested), false, 0},
      {WM_DWMCOLORIZATIONCOLORCHANGED, 0x00336699, TRUE, false, 1},
      // A message the window leaves alone, to show that the recorder sees it.
      {WM_GETTEXTLENGTH, 0, 0, true, 0},
  };
  for (const Row& row : rows) {
    // Formatted by the same function as in RecordingDefWindowProc, so the texts match: WM_SIZE is
    // 5 and appears as "default:0x5".
    std::string message = standin::HexNumber(row.message);
    SCOPED_TRACE(message);
    size_t mark = trace.Lines().size();
    LRESULT result = SendMessageW(top, row.message, row.wparam, row.lparam);
    std::vector<std::string> events = trace.Events(mark);
    EXPECT_EQ(Count(events, "default:" + message), row.reaches_default ? 1u : 0u);
    EXPECT_EQ(Count(events, "reg_get_value:AppsUseLightTheme"), row.theme_reads);
    // Default handling may well answer with something else: for WM_GETTEXTLENGTH it is the length
    // of the title, 8 for "messages".
    if (!row.reaches_default) {
      EXPECT_EQ(result, 0);
    }
  }
}

// A window whose native creation fails, or not, on WM_CREATE; it counts the
// CreateContent calls.
class RefusingWindow : public Win32Window {
 public:
  explicit RefusingWindow(bool refuse_creation) : refuse(refuse_creation) {}

  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    // Only WM_CREATE is refused. Earlier messages, WM_NCCREATE among them, still take the base
    // class's path, so creation fails at a point where the window already exists.
    if (refuse && message == WM_CREATE) {
      return -1;  // CreateWindowExW then destroys the window and returns null
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
  }

  // Public so that the test can read it after OpenWindow has returned.
  int content_calls = 0;

 protected:
  // Reports success because this result becomes OpenWindow's, which the first row of the test
  // expects to be true.
  bool CreateContent() override {
    ++content_calls;
    return true;
  }

 private:
  bool refuse;
};

TEST_F(RunnerWindowTest, FailedCreationRunsNeitherTheThemeNorCreateContent) {
  struct Row {
    bool refuse;
    bool opened;
    size_t theme_reads;
    int content_calls;
  };
  // The first row is the control: it shows that a normal opening reads the theme once and creates
  // content once, which gives the zeros of the second row their meaning.
  const Row rows[] = {{false, true, 1, 1}, {true, false, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refuse ? "creation refused" : "creation allowed");
    size_t mark = trace.Lines().size();
    RefusingWindow window(row.refuse);
    EXPECT_EQ(window.OpenWindow(L"refusing", {10, 10}, {200, 150}), row.opened);
    EXPECT_EQ(Count(trace.Events(mark), "reg_get_value:AppsUseLightTheme"), row.theme_reads);
    EXPECT_EQ(window.content_calls, row.content_calls);
    EXPECT_EQ(RunnerWindows().size(), row.opened ? 1u : 0u);
  }
}

TEST_F(RunnerWindowTest, PluginsRegisterBeforeTheViewIsAttachedAndTheViewGetsTheFocus) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.OpenWindow(L"Orvani", {10, 10}, {400, 300}));
  std::vector<HWND> windows = RunnerWindows();
  ASSERT_EQ(windows.size(), 1u);
  HWND view = GetWindow(windows[0], GW_CHILD);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetFocus(), view);

  std::vector<TraceLine> registrations = LinesOf(trace.Lines(), "plugin.register");
  // Guards the loop below, which would pass without checking anything if no plugin had registered.
  ASSERT_EQ(registrations.size(), PLUGIN_LIBRARY_COUNT);
  for (const TraceLine& line : registrations) {
    // The view must already exist during registration, hence not "none", but still have a parent
    // other than the top-level window.
    EXPECT_NE(line.Field("view_parent"), standin::Address(windows[0]))
        << line.Field("library") << " registered with the view already attached";
    EXPECT_NE(line.Field("view_parent"), "none") << line.Field("library");
  }
  std::vector<std::string> events = trace.Events();
  // Searching backwards gives the distance from the end: with 10 events and a distance of 3, the
  // last registration is at 10 - 1 - 3 = 6. With none at all the unsigned result wraps to the
  // largest value, and the comparison below fails.
  size_t last_registration = events.size() - 1 -
      static_cast<size_t>(std::find(events.rbegin(), events.rend(), "plugin.register") -
                          events.rbegin());
  // The view receives the focus when it is attached, so this places the attachment after the last
  // registration and not just after the first.
  EXPECT_LT(last_registration, Find(events, "view.focus"));
  EXPECT_LT(Find(events, "view.focus"), events.size());
}

}  // namespace
