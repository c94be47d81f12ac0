// A stand-in for the Flutter engine library, for running and testing the
// desktop program without Flutter. It shows a painted child window as the
// view, hands out registrars, and records every call in the trace
// (standins/trace). Engine creation also records the process's console and
// whether a debugger is attached, which is how the host's console decision
// is seen from outside. Settings, read at each call:
//   ORVANI_STANDIN_FAIL_VIEW=1        view controller creation fails
//   ORVANI_STANDIN_DPI=N              every monitor reports N dpi
//   ORVANI_STANDIN_CLAIM=MSG=RESULT,...  the top-level hook claims these
//                                     message numbers (decimal or 0x hex) and
//                                     answers them with RESULT
#include <windows.h>

#include <shellscalingapi.h>

#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "embedding/flutter_windows.h"
#include "standins/trace/standin_trace.h"

// Provided by the linker: its address is the load address of the module containing this code.
// GetModuleHandleW(nullptr) would name the executable instead, even when this code sits in a DLL.
extern "C" IMAGE_DOS_HEADER __ImageBase;

// Owned by the engine's registrars map; the engine pointer is a plain back reference and is valid
// as long as the registrar itself.
struct FlutterDesktopPluginRegistrar {
  FlutterDesktopEngine* engine;
  std::string name;
};

struct FlutterDesktopView {
  HWND window = nullptr;
};

// The registrars are held by pointer so that the addresses given to plugins stay the same as the
// map grows. The controller field does not own anything: it is null until a view controller adopts
// the engine, and the controller in turn owns the engine. The next-frame callback is a single slot
// that is emptied when it fires.
struct FlutterDesktopEngine {
  bool running = false;
  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;
  FlutterDesktopNextFrameCallback next_frame = nullptr;
  void* next_frame_data = nullptr;
  FlutterDesktopViewController* controller = nullptr;
};

// Owns the engine, so deleting the controller also frees the engine and its registrars. The view
// is stored inline, which makes its address valid exactly as long as the controller.
// redraw_pending is set by a forced redraw and cleared by the first frame finished afterwards.
struct FlutterDesktopViewController {
  std::unique_ptr<FlutterDesktopEngine> engine;
  FlutterDesktopView view;
  bool redraw_pending = false;
};

namespace {

using standin::Address;
using standin::Escape;
using standin::HexNumber;
using standin::Number;
using standin::Trace;

constexpr wchar_t VIEW_CLASS_NAME[] = L"ORVANI_STANDIN_FLUTTER_VIEW";
// Posted to the view by a forced redraw: produces the frame off screen when
// the view cannot be painted.
constexpr UINT FRAME_MESSAGE = WM_APP + 0x46;

HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
template <typename T>
using GdiObject = std::unique_ptr<std::remove_pointer_t<T>, GdiObjectDeleter>;

// The negative height asks GDI for a character height rather than a cell height, which would
// include internal leading.
GdiObject<HFONT> MakeFont(int pixel_height, int weight) {
  return GdiObject<HFONT>(CreateFontW(-pixel_height, 0, 0, 0, weight, FALSE, FALSE, FALSE,
                                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                      ANTIALIASED_QUALITY, DEFAULT_PITCH, L"Tahoma"));
}

// Lays everything out in proportion to the client area. For 1280 by 720 the band is 80 pixels
// high, the title font 102, the title box runs from 207 to 360, and the note starts at 394 in a 25
// pixel font. The lower limits of 12 and 10 pixels keep the text from vanishing in a tiny window.
void PaintFrame(HWND window, HDC dc) {
  RECT area{};
  GetClientRect(window, &area);
  int width = area.right - area.left;
  int height = area.bottom - area.top;

  GdiObject<HBRUSH> background(CreateSolidBrush(RGB(16, 42, 74)));
  FillRect(dc, &area, background.get());
  RECT band{area.left, area.top, area.right, area.top + height / 9};
  GdiObject<HBRUSH> band_brush(CreateSolidBrush(RGB(47, 125, 209)));
  FillRect(dc, &band, band_brush.get());

  SetBkMode(dc, TRANSPARENT);
  int title_height = height / 7 > 12 ? height / 7 : 12;
  GdiObject<HFONT> title_font = MakeFont(title_height, FW_BOLD);
  HGDIOBJ previous = SelectObject(dc, title_font.get());
  SetTextColor(dc, RGB(255, 255, 255));
  RECT title = area;
  title.bottom = area.top + height / 2;
  title.top = title.bottom - title_height * 3 / 2;
  DrawTextW(dc, L"Orvani", -1, &title, DT_CENTER | DT_SINGLELINE | DT_BOTTOM);

  GdiObject<HFONT> note_font = MakeFont(title_height / 4 > 10 ? title_height / 4 : 10, FW_NORMAL);
  // Selecting the note font also takes the title font out of the DC. The return value is dropped
  // because the font to restore at the end is the one saved before the title font went in.
  SelectObject(dc, note_font.get());
  SetTextColor(dc, RGB(255, 176, 32));
  UINT dpi = GetDpiForWindow(window);
  std::wstring note = L"Flutter view stand-in  \u00b7  " + std::to_wstring(width) + L" \u00d7 " +
                      std::to_wstring(height) + L" px  \u00b7  " + std::to_wstring(dpi) + L" dpi";
  RECT line = area;
  line.top = area.top + height / 2 + title_height / 3;
  DrawTextW(dc, note.c_str(), -1, &line, DT_CENTER | DT_SINGLELINE | DT_TOP);
  // GDI does not delete an object that is still selected, so the original font goes back before
  // the font handles are released at the end of the function.
  SelectObject(dc, previous);
}

// Draws the same picture as a normal paint into a bitmap that is then thrown away, so a frame is
// really rendered although nothing appears on screen.
void RenderOffScreen(HWND window) {
  RECT area{};
  GetClientRect(window, &area);
  HDC screen = GetDC(window);
  HDC memory = CreateCompatibleDC(screen);
  // Made from the window's DC, because a fresh memory DC holds a monochrome bitmap and would yield
  // another one. An empty client area is raised to 1 by 1 so that there is still a bitmap to draw
  // into.
  GdiObject<HBITMAP> bitmap(CreateCompatibleBitmap(screen, area.right > 0 ? area.right : 1,
                                                   area.bottom > 0 ? area.bottom : 1));
  HGDIOBJ previous = SelectObject(memory, bitmap.get());
  PaintFrame(window, memory);
  // The bitmap must leave the DC before its handle deletes it at the end of the function.
  SelectObject(memory, previous);
  DeleteDC(memory);
  ReleaseDC(window, screen);
}

// Completes a forced redraw at most once. A paint and a posted FRAME_MESSAGE may both follow the
// same request; whichever gets here first clears the flag and the other returns at once. Ordinary
// repaints, with no forced redraw outstanding, do not fire the callback either.
void FinishFrame(FlutterDesktopViewController* controller, const char* source) {
  if (!controller->redraw_pending) {
    return;
  }
  controller->redraw_pending = false;
  FlutterDesktopEngine* engine = controller->engine.get();
  Trace("view.frame", {{"controller", Address(controller)}, {"source", source}});
  // The slot is copied and emptied before the call, so the callback can register a successor
  // without having it wiped afterwards.
  FlutterDesktopNextFrameCallback callback = engine->next_frame;
  void* user_data = engine->next_frame_data;
  engine->next_frame = nullptr;
  engine->next_frame_data = nullptr;
  if (callback != nullptr) {
    Trace("engine.next_frame_callback", {{"engine", Address(engine)}});
    callback(user_data);
  }
}

// Paints the view and reports finished frames to its controller. The controller pointer travels
// through the creation parameter into the window's user data, as the later messages carry only the
// window handle.
LRESULT CALLBACK ViewWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* controller =
      reinterpret_cast<FlutterDesktopViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_ERASEBKGND:
      // Claims the background as erased: PaintFrame fills the whole client area anyway, and a
      // separate erase would flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // BeginPaint validates the update region; without it Windows would keep generating WM_PAINT
      // for the same area.
      HDC dc = BeginPaint(window, &paint);
      PaintFrame(window, dc);
      EndPaint(window, &paint);
      RECT area{};
      GetClientRect(window, &area);
      Trace("view.paint", {{"width", Number(area.right)},
                           {"height", Number(area.bottom)},
                           {"visible", Number(IsWindowVisible(window) ? 1 : 0)}});
      if (controller != nullptr) {
        // Runs after EndPaint, so the host's callback executes with the paint cycle closed and may
        // show or resize windows.
        FinishFrame(controller, "paint");
      }
      return 0;
    }
    // IsWindowVisible also looks at the ancestors, so a view with WS_VISIBLE inside a hidden host
    // counts as hidden. If the host has been shown by the time this message arrives, nothing
    // happens here and the pending WM_PAINT finishes the frame.
    case FRAME_MESSAGE:
      // A view inside a hidden window gets no WM_PAINT (Wine drops even
      // RDW_INTERNALPAINT there), yet an engine renders its frames whether or
      // not they are shown: render into memory instead.
      if (controller != nullptr && controller->redraw_pending && !IsWindowVisible(window)) {
        RenderOffScreen(window);
        FinishFrame(controller, "offscreen");
      }
      return 0;
    case WM_SETFOCUS:
      Trace("view.focus", {{"view", Address(window)}});
      break;
    case WM_NCDESTROY:
      // Messages that still reach the window after this find no controller.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Asks Windows whether the class exists instead of keeping a flag, so creating a second view
// controller does not register it again.
void RegisterViewClass() {
  WNDCLASSW existing{};
  if (GetClassInfoW(ThisModule(), VIEW_CLASS_NAME, &existing)) {
    return;
  }
  WNDCLASSW view_class{};
  view_class.lpfnWndProc = ViewWindowProc;
  view_class.hInstance = ThisModule();
  view_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  view_class.lpszClassName = VIEW_CLASS_NAME;
  RegisterClassW(&view_class);
}

// Parses ORVANI_STANDIN_CLAIM for |message|.
bool ClaimedResult(UINT message, LRESULT* result) {
  // Walks a list such as "0x1D=0,26=5": message 29 is claimed with result 0, message 26 with
  // result 5, and all others are left unclaimed. The first matching entry wins. A malformed entry
  // ends the search, but matches ahead of it have already been returned.
  std::wstring setting = standin::Environment(L"ORVANI_STANDIN_CLAIM");
  const wchar_t* cursor = setting.c_str();
  while (*cursor != L'\0') {
    wchar_t* end = nullptr;
    // Base 0 lets the prefix decide, so 0x1D and 29 name the same message.
    unsigned long number = std::wcstoul(cursor, &end, 0);
    if (end == cursor || *end != L'=') {
      return false;
    }
    cursor = end + 1;
    long long value = std::wcstoll(cursor, &end, 0);
    if (end == cursor) {
      return false;
    }
    // Without a comma the cursor stays on the leftover text, which the next round rejects unless
    // it parses as another entry.
    cursor = *end == L',' ? end + 1 : end;
    if (number == message) {
      *result = static_cast<LRESULT>(value);
      return true;
    }
  }
  return false;
}

// The process's console: its title, "none" without a console, or "unreadable"
// for a console that refuses the query (Wine's windowless console of a
// program started from a pipe). A console shared with the parent process
// carries the title the parent gave it.
std::string ConsoleField() {
  wchar_t title[512] = {};
  if (GetConsoleTitleW(title, 512) != 0) {
    return Escape(standin::Utf8(title));
  }
  // The last error has to be read straight after the failed query, before another API call can
  // replace it.
  return GetLastError() == ERROR_INVALID_HANDLE ? "none" : "unreadable";
}

std::string PathField(const wchar_t* path) {
  return path == nullptr ? "(null)" : Escape(standin::Utf8(path));
}

}  // namespace

extern "C" {

// A forced value takes precedence over the real monitor. With ORVANI_STANDIN_DPI=144 a host
// dividing by 96 gets a scale of 1.5. Without it the monitor's horizontal DPI is used, or 96 if
// the query fails.
UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
  UINT dpi_x = 96;
  UINT dpi_y = 96;
  std::wstring forced = standin::Environment(L"ORVANI_STANDIN_DPI");
  if (!forced.empty()) {
    dpi_x = static_cast<UINT>(std::wcstoul(forced.c_str(), nullptr, 10));
  } else if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
    dpi_x = 96;
  }
  Trace("engine.dpi", {{"monitor", Address(monitor)}, {"dpi", Number(dpi_x)}});
  return dpi_x;
}

// Reads properties without a null check, so the caller must pass a valid structure; its individual
// paths and the entry point may be null. The structure is only read during this call, and neither
// it nor its strings are kept.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* properties) {
  auto engine = std::make_unique<FlutterDesktopEngine>();
  const char* entrypoint = properties->entrypoint;
  Trace("engine.create",
        {{"engine", Address(engine.get())},
         {"assets_path", PathField(properties->assets_path)},
         {"icu_data_path", PathField(properties->icu_data_path)},
         {"aot_library_path", PathField(properties->aot_library_path)},
         {"entrypoint", entrypoint == nullptr ? "(null)" : Escape(entrypoint)},
         {"argc", Number(properties->entrypoint_argc)},
         {"argv", properties->entrypoint_argv == nullptr ? "null" : "set"},
         {"engine_options", Number(properties->engine_options[0]) + "," +
                                Number(properties->engine_options[1])},
         {"console", ConsoleField()},
         {"debugger", Number(IsDebuggerPresent() ? 1 : 0)}});
  // Each argument gets its own trace line in hexadecimal, so spaces, line breaks and non-ASCII
  // bytes can be compared exactly.
  for (int index = 0; index < properties->entrypoint_argc; ++index) {
    const char* argument = properties->entrypoint_argv[index];
    Trace("engine.argument", {{"index", Number(index)},
                              {"utf8_hex", argument == nullptr ? "(null)" : standin::Hex(argument)}});
  }
  // Ownership passes to the caller, who either hands the engine to a view controller or calls
  // FlutterDesktopEngineDestroy.
  return engine.release();
}

bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char* entry_point) {
  engine->running = true;
  // The entry point as received, "(null)" for the default entry function. A
  // caller that declares the function without it leaves whatever the
  // argument register holds: stray bytes here, or a crash.
  Trace("engine.run", {{"engine", Address(engine)},
                       {"entry_point", entry_point == nullptr ? "(null)" : Escape(entry_point)}});
  return true;
}

// Meant for an engine that no view controller has adopted. After adoption the controller deletes
// the engine, and calling this as well would free it twice.
bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  Trace("engine.destroy", {{"engine", Address(engine)}});
  delete engine;
  return true;
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                        const char* plugin_name) {
  // Indexing the map creates an empty slot for a new name, which is then filled once; asking again
  // with the same name returns the same registrar. The name becomes a std::string key, so it must
  // not be null.
  std::unique_ptr<FlutterDesktopPluginRegistrar>& slot = engine->registrars[plugin_name];
  if (!slot) {
    slot = std::make_unique<FlutterDesktopPluginRegistrar>(
        FlutterDesktopPluginRegistrar{engine, plugin_name});
  }
  Trace("engine.registrar", {{"engine", Address(engine)},
                             {"name", Escape(plugin_name)},
                             {"registrar", Address(slot.get())}});
  return slot.get();
}

// Replaces a callback that has not fired yet. Registering alone produces no frame: the callback
// waits for FinishFrame, which acts only after FlutterDesktopViewControllerForceRedraw.
void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine,
                                              FlutterDesktopNextFrameCallback callback,
                                              void* user_data) {
  engine->next_frame = callback;
  engine->next_frame_data = user_data;
  Trace("engine.set_next_frame_callback", {{"engine", Address(engine)}});
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  Trace("engine.reload_system_fonts", {{"engine", Address(engine)}});
}

// Takes ownership of the engine only on success. On both failure returns the engine is untouched
// and still belongs to the caller.
FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine) {
  if (standin::Environment(L"ORVANI_STANDIN_FAIL_VIEW") == L"1") {
    Trace("view_controller.create_failed",
          {{"engine", Address(engine)}, {"width", Number(width)}, {"height", Number(height)}});
    return nullptr;
  }
  RegisterViewClass();
  auto controller = std::make_unique<FlutterDesktopViewController>();
  // Made as a child of the message-only parent so that it exists, invisible,
  // until the host adopts it with SetParent.
  controller->view.window =
      CreateWindowExW(0, VIEW_CLASS_NAME, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                      width, height, HWND_MESSAGE, nullptr, ThisModule(), controller.get());
  // On this path the local pointer frees the controller, whose engine field is still empty, so the
  // caller's engine survives.
  if (controller->view.window == nullptr) {
    Trace("view_controller.create_failed",
          {{"engine", Address(engine)}, {"width", Number(width)}, {"height", Number(height)},
           {"error", Number(GetLastError())}});
    return nullptr;
  }
  // Adoption waits until the window exists. The back pointer set next is what lets a registrar
  // find the view, so plugins registered after this point can reach it.
  controller->engine.reset(engine);
  engine->controller = controller.get();
  Trace("view_controller.create", {{"controller", Address(controller.get())},
                                   {"engine", Address(engine)},
                                   {"width", Number(width)},
                                   {"height", Number(height)},
                                   {"view", Address(controller->view.window)}});
  return controller.release();
}

void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
  Trace("view_controller.destroy", {{"controller", Address(controller)}});
  // The view becomes a child of the host's window and is destroyed along with it, so it may
  // already be gone here. If it still exists it must go before the controller, because its window
  // procedure uses the controller pointer.
  if (IsWindow(controller->view.window)) {
    DestroyWindow(controller->view.window);
  }
  Trace("engine.shutdown", {{"engine", Address(controller->engine.get())}});
  // Frees the engine and its registrars too; view, engine and registrar pointers obtained earlier
  // are invalid from here on.
  delete controller;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller) {
  return &controller->view;
}

// Requests a frame without waiting for it. The flag is set before either route is started: a
// visible view finishes the frame in WM_PAINT, a hidden one through the posted FRAME_MESSAGE. Both
// need the thread's message loop to run, so the next-frame callback does not fire inside this
// call.
void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
  Trace("view_controller.force_redraw", {{"controller", Address(controller)}});
  controller->redraw_pending = true;
  RedrawWindow(controller->view.window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_INTERNALPAINT);
  PostMessageW(controller->view.window, FRAME_MESSAGE, 0, 0);
}

// Records every message offered to it, claimed or not. The caller's result is written only when a
// claim matches, so it must not be read after a false return.
bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller,
                                                          HWND window, UINT message, WPARAM wparam,
                                                          LPARAM lparam, LRESULT* result) {
  LRESULT claimed_result = 0;
  bool claimed = ClaimedResult(message, &claimed_result);
  Trace("engine.top_level_message", {{"controller", Address(controller)},
                                     {"window", Address(window)},
                                     {"message", HexNumber(message)},
                                     {"wparam", HexNumber(wparam)},
                                     {"lparam", HexNumber(static_cast<std::uint64_t>(lparam))},
                                     {"claimed", Number(claimed ? 1 : 0)}});
  if (claimed) {
    *result = claimed_result;
  }
  return claimed;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view->window; }

// Returns null until a view controller has adopted the registrar's engine, and also for a null
// registrar.
FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr || registrar->engine->controller == nullptr) {
    return nullptr;
  }
  return &registrar->engine->controller->view;
}

void FlutterDesktopResyncOutputStreams(void) {
  Trace("engine.resync_output_streams");
}

}  // extern "C"
