#include "runner/plugin_registrant.h"

#include <string>

#include "embedding/flutter_windows.h"

// The plugin libraries' registration exports, imported at load time.
extern "C" {
#define ORVANI_PLUGIN_EXPORT(name) __declspec(dllimport) void name(FlutterDesktopPluginRegistrarRef);
ORVANI_PLUGIN_EXPORT(AppLinksPluginCApiRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(ConnectivityPlusWindowsPluginRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(DynamicColorPluginCApiRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(FileSelectorWindowsRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(FlutterInappwebviewWindowsPluginCApiRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(FlutterJsPluginRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(HotkeyManagerWindowsPluginCApiRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(ProxyPluginCApiRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(Sqlite3FlutterLibsPluginRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(TrayManagerPluginRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(UrlLauncherWindowsRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(WindowExtPluginCApiRegisterWithRegistrar)
ORVANI_PLUGIN_EXPORT(WindowManagerPluginRegisterWithRegistrar)
#undef ORVANI_PLUGIN_EXPORT
}

namespace {

struct PluginRow {
  const char* name;
  void (*register_with_registrar)(FlutterDesktopPluginRegistrarRef);  // null: fetch only
};

// Alphabetical by plugin name. "SentryFlutterPlugin" has no native library;
// its registrar is still fetched, in its place.
const PluginRow PLUGIN_TABLE[] = {
    {"AppLinksPluginCApi", AppLinksPluginCApiRegisterWithRegistrar},
    {"ConnectivityPlusWindowsPlugin", ConnectivityPlusWindowsPluginRegisterWithRegistrar},
    {"DynamicColorPluginCApi", DynamicColorPluginCApiRegisterWithRegistrar},
    {"FileSelectorWindows", FileSelectorWindowsRegisterWithRegistrar},
    {"FlutterInappwebviewWindowsPluginCApi",
     FlutterInappwebviewWindowsPluginCApiRegisterWithRegistrar},
    {"FlutterJsPlugin", FlutterJsPluginRegisterWithRegistrar},
    {"HotkeyManagerWindowsPluginCApi", HotkeyManagerWindowsPluginCApiRegisterWithRegistrar},
    {"ProxyPluginCApi", ProxyPluginCApiRegisterWithRegistrar},
    {"ScreenRetrieverWindowsPluginCApi", ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar},
    {"SentryFlutterPlugin", nullptr},
    {"Sqlite3FlutterLibsPlugin", Sqlite3FlutterLibsPluginRegisterWithRegistrar},
    {"TrayManagerPlugin", TrayManagerPluginRegisterWithRegistrar},
    {"UrlLauncherWindows", UrlLauncherWindowsRegisterWithRegistrar},
    {"WindowExtPluginCApi", WindowExtPluginCApiRegisterWithRegistrar},
    {"WindowManagerPlugin", WindowManagerPluginRegisterWithRegistrar},
};

}  // namespace

void RegisterNativePlugins(flutter::PluginRegistry* registry) {
  for (const PluginRow& row : PLUGIN_TABLE) {
    const std::string name(row.name);
    FlutterDesktopPluginRegistrarRef registrar = registry->GetRegistrarForPlugin(name);
    if (row.register_with_registrar != nullptr) {
      row.register_with_registrar(registrar);
    }
  }
}
