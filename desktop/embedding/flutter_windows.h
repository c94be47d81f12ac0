// The C interface of the Flutter engine library flutter_windows.dll, as the
// desktop program and its plugins use it.
//
// Threading: every function is called on the thread that created the view
// controller and pumps its messages. Ownership is stated per function; a Ref
// is an opaque handle owned by the library unless said otherwise.
#ifndef ORVANI_DESKTOP_EMBEDDING_FLUTTER_WINDOWS_H_
#define ORVANI_DESKTOP_EMBEDDING_FLUTTER_WINDOWS_H_

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

#if defined(FLUTTER_ENGINE_LIBRARY_BUILD)
#define FLUTTER_DESKTOP_EXPORT __declspec(dllexport)
#else
#define FLUTTER_DESKTOP_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;
typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;
typedef struct FlutterDesktopPluginRegistrar* FlutterDesktopPluginRegistrarRef;

// What an engine runs. All pointers are borrowed for the duration of
// FlutterDesktopEngineCreate; the engine copies what it keeps.
typedef struct {
  const wchar_t* assets_path;       // may be relative to the working directory
  const wchar_t* icu_data_path;
  const wchar_t* aot_library_path;
  const char* entrypoint;           // UTF-8; "" selects the default entry function
  int entrypoint_argc;
  const char** entrypoint_argv;     // UTF-8 strings; null when entrypoint_argc is 0
  int32_t engine_options[2];        // passed through to the engine; the program passes 0, 0
} FlutterDesktopEngineProperties;

// Called once, on the window thread, after the next frame has been produced.
typedef void (*FlutterDesktopNextFrameCallback)(void* user_data);

// The DPI of |monitor| (96 means 100 %).
FLUTTER_DESKTOP_EXPORT UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);

// Creates an engine that is not yet running; null on failure. The caller owns
// the result until it hands it to FlutterDesktopViewControllerCreate.
FLUTTER_DESKTOP_EXPORT FlutterDesktopEngineRef FlutterDesktopEngineCreate(
    const FlutterDesktopEngineProperties* properties);

// Starts |engine| at the application's entry function named |entry_point|
// (UTF-8, borrowed for the call); null runs the one the engine's properties
// name. Returns false if it could not be started.
FLUTTER_DESKTOP_EXPORT bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine,
                                                    const char* entry_point);

// Shuts down and frees an engine the caller still owns. Returns whether the
// engine was shut down; it is freed either way.
FLUTTER_DESKTOP_EXPORT bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);

// The registrar for |plugin_name| (ASCII, NUL-terminated); the same name gives
// the same registrar. Owned by the engine and valid while the engine lives.
FLUTTER_DESKTOP_EXPORT FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char* plugin_name);

// Replaces the pending next-frame callback; |user_data| is passed back as is.
FLUTTER_DESKTOP_EXPORT void FlutterDesktopEngineSetNextFrameCallback(
    FlutterDesktopEngineRef engine, FlutterDesktopNextFrameCallback callback, void* user_data);

// Re-reads the system's fonts.
FLUTTER_DESKTOP_EXPORT void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

// Creates the view of |width| x |height| physical pixels for a running engine.
// On success the controller owns |engine|; on failure (null) the caller still
// does. The view's window exists but has no parent the user can see yet.
FLUTTER_DESKTOP_EXPORT FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(
    int width, int height, FlutterDesktopEngineRef engine);

// Destroys the view and shuts down and frees the engine it owns.
FLUTTER_DESKTOP_EXPORT void FlutterDesktopViewControllerDestroy(
    FlutterDesktopViewControllerRef controller);

// The controller's view; owned by the controller.
FLUTTER_DESKTOP_EXPORT FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller);

// Schedules a new frame of the view.
FLUTTER_DESKTOP_EXPORT void FlutterDesktopViewControllerForceRedraw(
    FlutterDesktopViewControllerRef controller);

// Offers a message of the top-level window to the engine. Returns true, with
// the message's result in |result|, if the engine handled it.
FLUTTER_DESKTOP_EXPORT bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND window, UINT message, WPARAM wparam,
    LPARAM lparam, LRESULT* result);

// The native window of |view|; destroyed with the view.
FLUTTER_DESKTOP_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

// The view of the engine that handed out |registrar|; null while there is none.
FLUTTER_DESKTOP_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar);

// Rebinds the library's own output to the process's current standard streams.
FLUTTER_DESKTOP_EXPORT void FlutterDesktopResyncOutputStreams(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // ORVANI_DESKTOP_EMBEDDING_FLUTTER_WINDOWS_H_
